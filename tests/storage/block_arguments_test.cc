// Refused arguments of the block exports: each refusal returns its code and
// sends nothing, and the byte counters of transfers are reset first.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivolib.h"
#include "storage/session_harness.h"

namespace kivo::testing {
namespace {

KIVOLIB_CHAR16 gText[40] = {u'a', u'b', u'c'};
CountedString Name(uint16_t bytes, uint16_t maximum, KIVOLIB_CHAR16* buffer = gText) {
  return CountedString{bytes, maximum, buffer};
}

// A name of n characters that take two UTF-8 bytes each (U+00E9).
std::u16string TwoByteName(size_t n) { return std::u16string(n, u'\u00e9'); }

class BlockArguments : public HandMadeSessionTest {};

TEST_F(BlockArguments, RefusedBeforeAnythingIsSent) {
  static std::u16string tooLong = TwoByteName(17);  // 34 UTF-8 bytes
  static std::u16string lowSurrogate = u"a\xdc00";
  uint32_t word = 0;
  uint8_t data[16] = {};
  BlockAttributes record{};
  BlockAttributes* nullRecord = nullptr;
  BlockAttributes* namelessRecord = &record;

  const std::vector<Refusal> cases = {
      {"allocate: null name", [&](ApplicationHandle h) { return KIVOLIB_AllocateBlock(h, 1, 2, nullptr, &word); }},
      {"allocate: 17 two-byte characters",
       [&](ApplicationHandle h) {
         CountedString n{static_cast<uint16_t>(tooLong.size() * 2), static_cast<uint16_t>(tooLong.size() * 2),
                         tooLong.data()};
         return KIVOLIB_AllocateBlock(h, 1, 2, &n, &word);
       }},
      {"allocate: odd length",
       [&](ApplicationHandle h) {
         CountedString n = Name(3, 8);
         return KIVOLIB_AllocateBlock(h, 1, 2, &n, &word);
       }},
      {"allocate: lone low surrogate",
       [&](ApplicationHandle h) {
         CountedString n{4, 4, lowSurrogate.data()};
         return KIVOLIB_AllocateBlock(h, 1, 2, &n, &word);
       }},
      {"allocate: null handle output",
       [&](ApplicationHandle h) {
         CountedString n = Name(6, 6);
         return KIVOLIB_AllocateBlock(h, 1, 2, &n, nullptr);
       }},
      {"rename: null buffer with length",
       [&](ApplicationHandle h) {
         CountedString n = Name(2, 2, nullptr);
         return KIVOLIB_SetBlockName(h, 5, &n);
       }},
      {"list: null list value",
       [&](ApplicationHandle h) { return KIVOLIB_GetAllocatedBlocks(h, 0, 0, nullptr, &word, &word); }},
      {"list: null count",
       [&](ApplicationHandle h) { return KIVOLIB_GetAllocatedBlocks(h, 0, 0, &word, nullptr, &word); }},
      {"list: null array",
       [&](ApplicationHandle h) { return KIVOLIB_GetAllocatedBlocks(h, 0, 0, &word, &word, nullptr); }},
      {"attributes: null outer pointer",
       [&](ApplicationHandle h) { return KIVOLIB_GetBlockAttributes(h, 5, nullptr); }},
      {"attributes: null record", [&](ApplicationHandle h) { return KIVOLIB_GetBlockAttributes(h, 5, &nullRecord); }},
      {"attributes: null name buffer with length",
       [&](ApplicationHandle h) {
         record.BlockName = Name(2, 2, nullptr);
         return KIVOLIB_GetBlockAttributes(h, 5, &namelessRecord);
       }},
      {"write/erase limit: null output",
       [&](ApplicationHandle h) { return KIVOLIB_GetBlockWriteEraseLimit(h, 5, nullptr); }},
      {"write: null counter", [&](ApplicationHandle h) { return KIVOLIB_WriteBlock(h, 5, 0, 16, nullptr, data); }},
      {"write: null data", [&](ApplicationHandle h) { return KIVOLIB_WriteBlock(h, 5, 0, 16, &word, nullptr); }},
      {"read: null counter", [&](ApplicationHandle h) { return KIVOLIB_ReadBlock(h, 5, 0, 16, nullptr, data); }},
      {"read: null buffer", [&](ApplicationHandle h) { return KIVOLIB_ReadBlock(h, 5, 0, 16, &word, nullptr); }},
  };
  ExpectRefusedUnsent(cases, &word);
}

// Size 0 and ranges past the last 32-bit offset: refused after the counter is
// reset, nothing sent. A range that would wrap would otherwise overwrite (or
// return) the start of the block.
TEST_F(BlockArguments, TransferSizesRefusedWithCounterReset) {
  uint8_t data[16] = {};
  struct Case {
    uint32_t offset, size;
  };
  ScriptReply(0, {});
  for (const Case& c : {Case{0, 0}, Case{0xFFFFFFF0u, 17}, Case{0xFFFFFFFFu, 2}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    uint32_t counter = 99;
    EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, c.offset, c.size, &counter, data), KIVOLIB_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(counter, 0u);
    counter = 99;
    EXPECT_EQ(KIVOLIB_ReadBlock(handle(), 5, c.offset, c.size, &counter, data), KIVOLIB_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_TRUE(Sent().empty());
}

// The last byte of the offset space is still writable.
TEST_F(BlockArguments, RangeEndingAtTheLastOffsetIsSent) {
  uint8_t data[16] = {};
  uint32_t counter = 0;
  ScriptReply(0, {});
  EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, 0xFFFFFFF0u, 16, &counter, data), 0u);
  EXPECT_EQ(counter, 16u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(WordAt(Sent()[0], 28), 0xFFFFFFF0u);
}

// The library and handle checks come before every argument check.
TEST_F(BlockArguments, LibraryAndHandleChecksComeFirst) {
  ScriptReply(0, {});
  int notASession = 0;
  auto stranger = reinterpret_cast<ApplicationHandle>(&notASession);
  EXPECT_EQ(KIVOLIB_GetBlockAttributes(stranger, 5, nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_LockBlock(stranger, 5), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_WriteBlock(nullptr, 5, 0, 0, nullptr, nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);

  platform::LibraryInitialized.store(false);
  uint32_t counter = 99;
  EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, 0, 0, &counter, nullptr), KIVOLIB_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(counter, 99u);
  EXPECT_EQ(KIVOLIB_GetBlockAttributes(handle(), 5, nullptr), KIVOLIB_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_DeallocateBlock(handle(), 5), KIVOLIB_STATUS_NOT_INITIALIZED);
  platform::LibraryInitialized.store(true);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace kivo::testing
