// Permission-group and membership exports against a hand-made session and a
// scripted road: refused arguments (nothing sent), member counts that cannot
// fit a request (refused before the caller's array is read), and attribute
// responses no well-behaved device sends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivolib.h"
#include "storage/session_harness.h"

namespace kivo::testing {
namespace {

class GroupScripted : public HandMadeSessionTest {};

CountedString Text(std::u16string& s) {
  return CountedString{static_cast<uint16_t>(s.size() * 2), static_cast<uint16_t>(s.size() * 2), s.data()};
}

TEST_F(GroupScripted, RefusedBeforeAnythingIsSent) {
  static std::u16string nineTwoByte(9, u'\u00e9');  // 18 UTF-8 bytes
  static std::u16string seventeen(17, u'a');
  static std::u16string withNul(u"ab\0c", 4);
  uint32_t word = 0;
  uint32_t members[4] = {};
  uint32_t* nullArray = nullptr;
  uint32_t* array = members;
  GroupAttributes record{};
  GroupAttributes* nullRecord = nullptr;
  GroupAttributes* recordAddress = &record;

  const std::vector<Refusal> cases = {
      {"add: null name", [&](ApplicationHandle h) { return KIVOLIB_AddPermissionsGroup(h, 0, 1, nullptr, &word); }},
      {"add: nine two-byte characters",
       [&](ApplicationHandle h) {
         CountedString n = Text(nineTwoByte);
         return KIVOLIB_AddPermissionsGroup(h, 0, 1, &n, &word);
       }},
      {"add: 17 bytes",
       [&](ApplicationHandle h) {
         CountedString n = Text(seventeen);
         return KIVOLIB_AddPermissionsGroup(h, 0, 1, &n, &word);
       }},
      {"add: embedded NUL",
       [&](ApplicationHandle h) {
         CountedString n = Text(withNul);
         return KIVOLIB_AddPermissionsGroup(h, 0, 1, &n, &word);
       }},
      {"add: null handle output",
       [&](ApplicationHandle h) {
         CountedString n{0, 0, nullptr};
         return KIVOLIB_AddPermissionsGroup(h, 0, 1, &n, nullptr);
       }},
      {"rename: 17 bytes",
       [&](ApplicationHandle h) {
         CountedString n = Text(seventeen);
         return KIVOLIB_SetPermissionsGroupName(h, 0, 3, &n);
       }},
      {"list: null list value",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroups(h, 0, 0, nullptr, &word, &array); }},
      {"list: null count",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroups(h, 0, 0, &word, nullptr, &array); }},
      {"list: null array address",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroups(h, 0, 0, &word, &word, nullptr); }},
      {"list: null array",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroups(h, 0, 0, &word, &word, &nullArray); }},
      {"attributes: null outer pointer",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroupAttributes(h, 0, 3, nullptr); }},
      {"attributes: null record",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroupAttributes(h, 0, 3, &nullRecord); }},
      {"attributes: null name buffer with length",
       [&](ApplicationHandle h) {
         record.GroupName = CountedString{4, 4, nullptr};
         return KIVOLIB_GetPermissionsGroupAttributes(h, 0, 3, &recordAddress);
       }},
      {"add members: null array, count 0",
       [&](ApplicationHandle h) { return KIVOLIB_AddPermissionsGroupMembers(h, 0, 3, 0, nullptr); }},
      {"remove members: null array, count 2",
       [&](ApplicationHandle h) { return KIVOLIB_RemovePermissionsGroupMembers(h, 0, 3, 2, nullptr); }},
      {"list members: null list value",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroupMembers(h, 0, 3, 0, nullptr, &word, members); }},
      {"list members: null count",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroupMembers(h, 0, 3, 0, &word, nullptr, members); }},
      {"list members: null array",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroupMembers(h, 0, 3, 0, &word, &word, nullptr); }},
  };
  ExpectRefusedUnsent(cases, &word);
}

// Counts whose request cannot fit the session's limit, including those whose
// byte size 4C overflows 32 bits, are refused before the array is read: the
// array here holds a single entry.
TEST_F(GroupScripted, MemberCountsThatCannotFitAreRefusedUnread) {
  ScriptReply(0, {});
  const uint32_t one[1] = {42};
  for (uint32_t count : {1029u, 0x40000000u, 0x40000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle(), 0, 3, count, one), KIVOLIB_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(KIVOLIB_RemovePermissionsGroupMembers(handle(), 0, 3, count, one), KIVOLIB_STATUS_INVALID_PARAMETER);
  }
  session()->MaxMessageSize = 1000;  // (1000 - 48) / 4 = 238 entries
  std::vector<uint32_t> many(239, 7);
  EXPECT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle(), 0, 3, 239, many.data()), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle(), 0, 3, 238, many.data()), 0u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].size(), 1000u);
}

TEST_F(GroupScripted, MemberRequestLayout) {
  ScriptReply(0, {});
  const uint32_t entries[3] = {0xA1, 0xB2, 0xC3};
  EXPECT_EQ(KIVOLIB_RemovePermissionsGroupMembers(handle(), 1, 9, 3, entries), 0u);
  EXPECT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle(), 1, 9, 0, entries), 0u);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(CommandOf(sent[0]), protocol::command::kRemovePermissionsGroupMembers);
  EXPECT_EQ(sent[0].size(), 60u);
  EXPECT_EQ(WordAt(sent[0], 24), 1u);
  EXPECT_EQ(WordAt(sent[0], 28), 9u);
  EXPECT_EQ(WordAt(sent[0], 32), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(WordAt(sent[0], 36 + 4 * i), entries[i]);
  EXPECT_EQ(CommandOf(sent[1]), protocol::command::kAddPermissionsGroupMembers);
  EXPECT_EQ(sent[1].size(), 48u);
  EXPECT_EQ(WordAt(sent[1], 32), 0u);
}

TEST_F(GroupScripted, MalformedAttributeDataWritesNothing) {
  ForEachScripted(
      {
          {"permissions only", ByteWriter().U32(7).bytes(), KIVOLIB_STATUS_GENERAL_FAILURE},
          {"half a name count", ByteWriter().U32(7).Fill(1, 3).bytes(), KIVOLIB_STATUS_GENERAL_FAILURE},
          {"name count past the data", ByteWriter().U32(7).U16(4).Text("ab").bytes(), KIVOLIB_STATUS_GENERAL_FAILURE},
          {"23 bytes of data", ByteWriter().U32(7).U16(17).Fill(17, 'x').bytes(), KIVOLIB_STATUS_BUFFER_TOO_SMALL},
      },
      [&](uint32_t expected) {
        KIVOLIB_CHAR16 text[20] = {u'q'};
        GroupAttributes record{CountedString{2, sizeof text, text}, 333};
        GroupAttributes* address = &record;
        EXPECT_EQ(KIVOLIB_GetPermissionsGroupAttributes(handle(), 0, 3, &address), expected);
        EXPECT_EQ(record.Permissions, 333u);
        EXPECT_EQ(record.GroupName.Length, 2u);
        EXPECT_EQ(text[0], u'q');
      });
}

TEST_F(GroupScripted, MemberListSizeDisagreeingWithCountWritesNothing) {
  ScriptReply(0, ByteWriter().U32(9).U32(5).U32(1).U32(2).bytes());
  uint32_t listValue = 55;
  uint32_t count = 8;
  uint32_t members[8] = {};
  EXPECT_EQ(KIVOLIB_GetPermissionsGroupMembers(handle(), 0, 3, 0, &listValue, &count, members),
            KIVOLIB_STATUS_GENERAL_FAILURE);
  EXPECT_EQ(listValue, 55u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(members[0], 0u);
}

}  // namespace
}  // namespace kivo::testing
