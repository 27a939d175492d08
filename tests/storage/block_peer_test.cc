// Block allocation, attributes and locking against the real emulator on every
// road: each operation end to end, names measured in UTF-8 bytes, lists cut
// to the caller's capacity, the attribute name's 4104 paths and device
// statuses passed through without outputs.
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
using device::Fault;
using device::FaultKind;

class BlockPeer : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    StartPeer();
  }
};

TEST_P(BlockPeer, EveryOperationEndToEnd) {
  const uint32_t block = Allocate(3000, u"first");

  uint32_t listValue = 0, count = 4, handles[4] = {};
  ASSERT_EQ(KIVOLIB_GetAllocatedBlocks(handle_, 0, 0, &listValue, &count, handles), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(handles[0], block);

  // A name with a character outside the BMP: 4 UTF-8 bytes, 2 UTF-16 units.
  Name renamed(u"r\U0001F600name");
  CountedString renamedText = renamed.counted();
  ASSERT_EQ(KIVOLIB_SetBlockName(handle_, block, &renamedText), 0u);
  ASSERT_EQ(KIVOLIB_SetBlockVisibility(handle_, block, 1), 0u);

  char16_t text[16] = {};
  BlockAttributes record{0, 0, CountedString{0, sizeof text, text}};
  BlockAttributes* address = &record;
  ASSERT_EQ(KIVOLIB_GetBlockAttributes(handle_, block, &address), 0u);
  EXPECT_EQ(record.Attribute1, 3000u);  // the emulator reports the size here
  EXPECT_EQ(std::u16string(text, record.BlockName.Length / 2), renamed.text);

  uint32_t limit = 0;
  ASSERT_EQ(KIVOLIB_GetBlockWriteEraseLimit(handle_, block, &limit), 0u);
  EXPECT_EQ(limit, options_.device.writeEraseLimit);

  // Two locks are two requests; what the second answers is the device's.
  EXPECT_EQ(KIVOLIB_LockBlock(handle_, block), 0u);
  EXPECT_EQ(KIVOLIB_LockBlock(handle_, block), 0u);
  EXPECT_EQ(Logged(command::kLockBlock).size(), 2u);
  EXPECT_EQ(KIVOLIB_UnlockBlock(handle_, block), 0u);
  EXPECT_EQ(KIVOLIB_UnlockBlock(handle_, block), device::status::kNotLocked);

  ASSERT_EQ(KIVOLIB_DeallocateBlock(handle_, block), 0u);
  count = 4;
  ASSERT_EQ(KIVOLIB_GetAllocatedBlocks(handle_, 0, 0, &listValue, &count, handles), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(listValue, 0u);

  // Every request of the session was one exchange with the expected size.
  for (const auto& e : device().Log().Snapshot()) {
    if (e.commandIndex == command::kSetBlockName) {
      EXPECT_EQ(e.requestSize, 42u + 9u);
    }
    if (e.commandIndex == command::kGetBlockAttributes) {
      EXPECT_EQ(e.requestSize, 40u);
    }
  }
}

// Names are limited in UTF-8 bytes: 16 two-byte characters (32 bytes) pass,
// 17 do not, and nothing is sent for the refused one.
TEST_P(BlockPeer, NameLimitInUtf8Bytes) {
  Name sixteen(std::u16string(16, u'\u00e9'));
  Name seventeen(std::u16string(17, u'\u00e9'));
  Name empty(u"");
  CountedString ok = sixteen.counted(), tooLong = seventeen.counted(), none = empty.counted();
  uint32_t block = 0;
  ASSERT_EQ(KIVOLIB_AllocateBlock(handle_, 100, 0, &ok, &block), 0u);
  EXPECT_EQ(Logged(command::kAllocateBlock).back().requestSize, 46u + 32u);

  const size_t before = LoggedCount();
  uint32_t untouched = 0xABCD;
  EXPECT_EQ(KIVOLIB_AllocateBlock(handle_, 100, 0, &tooLong, &untouched), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_SetBlockName(handle_, block, &tooLong), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(untouched, 0xABCDu);
  EXPECT_EQ(LoggedCount(), before);

  ASSERT_EQ(KIVOLIB_SetBlockName(handle_, block, &none), 0u);
  EXPECT_EQ(Logged(command::kSetBlockName).back().requestSize, 42u);

  char16_t text[20] = {u'x'};
  BlockAttributes record{0, 0, CountedString{6, sizeof text, text}};
  BlockAttributes* address = &record;
  ASSERT_EQ(KIVOLIB_GetBlockAttributes(handle_, block, &address), 0u);
  EXPECT_EQ(record.BlockName.Length, 0u);
}

TEST_P(BlockPeer, ListCutToTheCallersCapacity) {
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(Allocate(64, u"b" + std::u16string(1, u'0' + i)));

  struct Case {
    uint32_t capacity, expected;
  };
  for (const Case& c : {Case{0, 0}, Case{2, 2}, Case{5, 5}, Case{9, 5}}) {
    SCOPED_TRACE(c.capacity);
    uint32_t listValue = 0, count = c.capacity;
    std::vector<uint32_t> handles(10, 0xFFFFFFFF);
    ASSERT_EQ(KIVOLIB_GetAllocatedBlocks(handle_, 0, 0, &listValue, &count, handles.data()), 0u);
    EXPECT_EQ(count, c.expected);
    EXPECT_EQ(listValue, 5u);  // the emulator's ListValue: blocks in the selection
    EXPECT_EQ(std::vector<uint32_t>(handles.begin(), handles.begin() + count),
              std::vector<uint32_t>(blocks.begin(), blocks.begin() + count));
    EXPECT_EQ(handles[count], 0xFFFFFFFFu);
  }
}

// The name's buffer: missing or too small gives 4104 after the exchange, with
// both words written.
TEST_P(BlockPeer, AttributeNameBuffer) {
  const uint32_t block = Allocate(777, u"abcdef");
  CheckNameBuffers([&](CountedString& name) {
    BlockAttributes record{1, 1, name};
    BlockAttributes* address = &record;
    const uint32_t result = KIVOLIB_GetBlockAttributes(handle_, block, &address);
    EXPECT_EQ(record.Attribute1, 777u);
    name = record.BlockName;
    return result;
  });
}

// A device status is the result, and no output is written.
TEST_P(BlockPeer, DeviceStatusPassedThrough) {
  Name name(u"n");
  CountedString counted = name.counted();
  device().Faults().Add(Fault{FaultKind::kStatus, 7, command::kAllocateBlock});
  uint32_t block = 0xABCD;
  EXPECT_EQ(KIVOLIB_AllocateBlock(handle_, 64, 0, &counted, &block), 7u);
  EXPECT_EQ(block, 0xABCDu);

  uint32_t limit = 0xABCD;
  const uint32_t unknown = 0x5EED;
  EXPECT_EQ(KIVOLIB_GetBlockWriteEraseLimit(handle_, unknown, &limit), device::status::kUnknownBlock);
  EXPECT_EQ(limit, 0xABCDu);
  BlockAttributes record{5, 6, CountedString{0, 0, nullptr}};
  BlockAttributes* address = &record;
  EXPECT_EQ(KIVOLIB_GetBlockAttributes(handle_, unknown, &address), device::status::kUnknownBlock);
  EXPECT_EQ(record.Attribute1, 5u);
  EXPECT_EQ(KIVOLIB_DeallocateBlock(handle_, unknown), device::status::kUnknownBlock);

  // The session stays usable.
  EXPECT_NE(Allocate(64), 0u);
}

KIVO_ON_EVERY_PEER(BlockPeer);

}  // namespace
}  // namespace kivo::testing
