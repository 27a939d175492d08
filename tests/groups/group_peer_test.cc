// Permission groups and their members against the real emulator on every
// road: each operation end to end (double indirections where the interface
// has them), names measured in UTF-8 bytes, lists cut to the caller's
// capacity, the name's 4104 paths, and the largest member list one request
// can carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/statuses.h"
#include "kivolib.h"
#include "protocol/command_table.h"
#include "storage/peer_fixture.h"

namespace kivo::testing {
namespace {

namespace command = protocol::command;

constexpr uint32_t kApplicationScope = 0;

class GroupPeer : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    StartPeer();
  }

  uint32_t AddGroup(const std::u16string& name, uint32_t permissions = 0x11) {
    Name n(name);
    CountedString counted = n.counted();
    uint32_t group = 0;
    EXPECT_EQ(KIVOLIB_AddPermissionsGroup(handle_, kApplicationScope, permissions, &counted, &group), 0u);
    return group;
  }
};

TEST_P(GroupPeer, EveryOperationEndToEnd) {
  const uint32_t group = AddGroup(u"readers", 0x0F);

  uint32_t listValue = 0, count = 4, storage[4] = {};
  uint32_t* array = storage;
  ASSERT_EQ(KIVOLIB_GetPermissionsGroups(handle_, kApplicationScope, 0, &listValue, &count, &array), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(storage[0], group);
  EXPECT_EQ(array, storage);  // the variable is read, not written

  Name renamed(u"writers");
  CountedString renamedText = renamed.counted();
  ASSERT_EQ(KIVOLIB_SetPermissionsGroupName(handle_, kApplicationScope, group, &renamedText), 0u);
  ASSERT_EQ(KIVOLIB_SetPermissionsGroupPermissions(handle_, kApplicationScope, group, 0xF0F0F0F0u), 0u);

  char16_t text[8] = {};
  GroupAttributes record{CountedString{0, sizeof text, text}, 0};
  GroupAttributes* address = &record;
  ASSERT_EQ(KIVOLIB_GetPermissionsGroupAttributes(handle_, kApplicationScope, group, &address), 0u);
  EXPECT_EQ(record.Permissions, 0xF0F0F0F0u);
  EXPECT_EQ(std::u16string(text, record.GroupName.Length / 2), u"writers");

  const uint32_t members[3] = {101, 202, 303};
  ASSERT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle_, kApplicationScope, group, 3, members), 0u);
  ASSERT_EQ(KIVOLIB_RemovePermissionsGroupMembers(handle_, kApplicationScope, group, 1, members + 1), 0u);
  uint32_t listed[4] = {};
  count = 4;
  ASSERT_EQ(KIVOLIB_GetPermissionsGroupMembers(handle_, kApplicationScope, group, 0, &listValue, &count, listed), 0u);
  EXPECT_EQ(std::vector<uint32_t>(listed, listed + count), (std::vector<uint32_t>{101, 303}));

  ASSERT_EQ(KIVOLIB_RemovePermissionsGroup(handle_, kApplicationScope, group), 0u);
  EXPECT_EQ(KIVOLIB_RemovePermissionsGroup(handle_, kApplicationScope, group), device::status::kUnknownGroup);
  count = 4;
  ASSERT_EQ(KIVOLIB_GetPermissionsGroups(handle_, kApplicationScope, 0, &listValue, &count, &array), 0u);
  EXPECT_EQ(count, 0u);
}

// 8 two-byte characters (16 UTF-8 bytes) pass, 9 do not; the empty name
// travels as a zero count (request 46 bytes).
TEST_P(GroupPeer, NameLimitInUtf8Bytes) {
  Name eight(std::u16string(8, u'\u00e9'));
  Name nine(std::u16string(9, u'\u00e9'));
  Name empty(u"");
  CountedString ok = eight.counted(), tooLong = nine.counted(), none = empty.counted();
  uint32_t group = 0;
  ASSERT_EQ(KIVOLIB_AddPermissionsGroup(handle_, kApplicationScope, 1, &ok, &group), 0u);
  EXPECT_EQ(Logged(command::kAddPermissionsGroup).back().requestSize, 46u + 16u);

  const size_t before = LoggedCount();
  uint32_t untouched = 0xABCD;
  EXPECT_EQ(KIVOLIB_AddPermissionsGroup(handle_, kApplicationScope, 1, &tooLong, &untouched),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_SetPermissionsGroupName(handle_, kApplicationScope, group, &tooLong),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(untouched, 0xABCDu);
  EXPECT_EQ(LoggedCount(), before);

  ASSERT_EQ(KIVOLIB_AddPermissionsGroup(handle_, kApplicationScope, 1, &none, &untouched), 0u);
  EXPECT_EQ(Logged(command::kAddPermissionsGroup).back().requestSize, 46u);
}

TEST_P(GroupPeer, ListsCutToTheCallersCapacity) {
  std::vector<uint32_t> groups;
  for (int i = 0; i < 5; ++i) groups.push_back(AddGroup(u"g" + std::u16string(1, u'0' + i)));
  std::vector<uint32_t> members = {5, 4, 3, 2, 1};
  ASSERT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle_, kApplicationScope, groups[0], 5, members.data()), 0u);

  struct Case {
    uint32_t capacity, expected;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{7, 5}}) {
    SCOPED_TRACE(c.capacity);
    uint32_t listValue = 0, count = c.capacity;
    std::vector<uint32_t> out(8, 0xFFFFFFFF);
    uint32_t* array = out.data();
    ASSERT_EQ(KIVOLIB_GetPermissionsGroups(handle_, kApplicationScope, 0, &listValue, &count, &array), 0u);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(listValue, 5u);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + count),
              std::vector<uint32_t>(groups.begin(), groups.begin() + count));
    EXPECT_EQ(out[count], 0xFFFFFFFFu);

    listValue = 0;
    count = c.capacity;
    std::fill(out.begin(), out.end(), 0xFFFFFFFF);
    ASSERT_EQ(
        KIVOLIB_GetPermissionsGroupMembers(handle_, kApplicationScope, groups[0], 0, &listValue, &count, out.data()),
        0u);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(listValue, 5u);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + count),
              std::vector<uint32_t>(members.begin(), members.begin() + count));
    EXPECT_EQ(out[count], 0xFFFFFFFFu);
  }
}

// The name's buffer: missing or too small gives 4104 after the exchange, with
// Permissions written.
TEST_P(GroupPeer, AttributeNameBuffer) {
  const uint32_t group = AddGroup(u"abcdef", 0x77);
  CheckNameBuffers([&](CountedString& name) {
    GroupAttributes record{name, 1};
    GroupAttributes* address = &record;
    const uint32_t result = KIVOLIB_GetPermissionsGroupAttributes(handle_, kApplicationScope, group, &address);
    EXPECT_EQ(record.Permissions, 0x77u);
    name = record.GroupName;
    return result;
  });
}

// At the largest message size, 1028 members are one request of 4160 bytes;
// 1029 are refused with nothing sent.
TEST_P(GroupPeer, LargestMemberListInOneRequest) {
  ASSERT_EQ(session()->MaxMessageSize, 4160u);
  const uint32_t group = AddGroup(u"many");
  std::vector<uint32_t> members(1029);
  for (uint32_t i = 0; i < members.size(); ++i) members[i] = 1000 + i;

  const size_t before = LoggedCount();
  EXPECT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle_, kApplicationScope, group, 1029, members.data()),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LoggedCount(), before);

  ASSERT_EQ(KIVOLIB_AddPermissionsGroupMembers(handle_, kApplicationScope, group, 1028, members.data()), 0u);
  const auto adds = Logged(command::kAddPermissionsGroupMembers);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].requestSize, 4160u);
  EXPECT_EQ(adds[0].params.at("count"), 1028u);

  uint32_t listValue = 0, count = 1029;
  std::vector<uint32_t> listed(1029, 0);
  ASSERT_EQ(KIVOLIB_GetPermissionsGroupMembers(handle_, kApplicationScope, group, 0, &listValue, &count, listed.data()),
            0u);
  EXPECT_EQ(count, 1028u);
  EXPECT_TRUE(std::equal(listed.begin(), listed.begin() + 1028, members.begin()));

  ASSERT_EQ(KIVOLIB_RemovePermissionsGroupMembers(handle_, kApplicationScope, group, 1028, members.data()), 0u);
  count = 4;
  ASSERT_EQ(KIVOLIB_GetPermissionsGroupMembers(handle_, kApplicationScope, group, 0, &listValue, &count, listed.data()),
            0u);
  EXPECT_EQ(count, 0u);
}

KIVO_ON_EVERY_PEER(GroupPeer);

}  // namespace
}  // namespace kivo::testing
