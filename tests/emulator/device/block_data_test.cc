// Block data, locks between applications and the write/erase limit.
#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

namespace status = device::status;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(DeviceBlockData, ZeroFilledReadsStopAtTheEndWritesMayNotPassIt) {
  auto d = OpenDevice();
  DeviceClient c(*d);
  ASSERT_EQ(c.Register(), 0u);
  const uint32_t block = c.Allocate(10000);
  std::vector<uint8_t> got;
  ASSERT_EQ(c.Read(block, 0, 4096, &got), 0u);
  EXPECT_EQ(got, std::vector<uint8_t>(4096, 0));

  const std::vector<uint8_t> data = Pattern(4096, 3);
  ASSERT_EQ(c.Write(block, 4000, data), 0u);
  ASSERT_EQ(c.Read(block, 4000, 4096, &got), 0u);
  EXPECT_EQ(got, data);
  // More than one chunk is never answered; near the end fewer, at the end 0.
  ASSERT_EQ(c.Read(block, 0, 5000, &got), 0u);
  EXPECT_EQ(got.size(), 4096u);
  ASSERT_EQ(c.Read(block, 9990, 4096, &got), 0u);
  EXPECT_EQ(got.size(), 10u);
  ASSERT_EQ(c.Read(block, 10000, 16, &got), 0u);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(c.Read(block, 0xFFFFFFF0u, 16, &got), 0u);
  EXPECT_TRUE(got.empty());

  EXPECT_EQ(c.Write(block, 9999, {1, 2}), status::kOutOfRange);
  EXPECT_EQ(c.Write(block, 0xFFFFFFFFu, {1}), status::kOutOfRange);
  EXPECT_EQ(c.Write(block, 9998, {1, 2}), 0u);
}

TEST(DeviceBlockData, LockHolderAloneChangesTheBlock) {
  auto d = OpenDevice();
  DeviceClient owner(*d), other(*d, OtherIdentity(u"other"));
  ASSERT_EQ(owner.Register(), 0u);
  ASSERT_EQ(other.Register(), 0u);
  const uint32_t block = owner.Allocate(64, 2);  // writable by others

  ASSERT_EQ(other.Call(cmd::kLockBlock, Params().U32(block)).result, 0u);
  EXPECT_EQ(other.Call(cmd::kLockBlock, Params().U32(block)).result, 0u);  // again: still held, no error
  // The owner is locked out of every change, but may read.
  EXPECT_EQ(owner.Write(block, 0, {1}), status::kBlockLocked);
  EXPECT_EQ(owner.Call(cmd::kSetBlockName, Params().U32(block).Name(u"n")).result, status::kBlockLocked);
  EXPECT_EQ(owner.Call(cmd::kSetBlockVisibility, Params().U32(block).U32(0)).result, status::kBlockLocked);
  EXPECT_EQ(owner.Call(cmd::kDeallocateBlock, Params().U32(block)).result, status::kBlockLocked);
  EXPECT_EQ(owner.Call(cmd::kLockBlock, Params().U32(block)).result, status::kBlockLocked);
  EXPECT_EQ(owner.Call(cmd::kUnlockBlock, Params().U32(block)).result, status::kNotLocked);
  EXPECT_EQ(owner.Read(block, 0, 1, nullptr), 0u);
  EXPECT_EQ(other.Write(block, 0, {7}), 0u);

  // The lock outlives the holder's registration: it belongs to the application.
  ASSERT_EQ(other.Call(cmd::kUnregisterApplication).result, 0u);
  EXPECT_EQ(owner.Write(block, 0, {1}), status::kBlockLocked);
  ASSERT_EQ(other.Register(), 0u);
  ASSERT_EQ(other.Call(cmd::kUnlockBlock, Params().U32(block)).result, 0u);
  EXPECT_EQ(owner.Write(block, 0, {1}), 0u);

  // The owner's own lock keeps the other out.
  ASSERT_EQ(owner.Call(cmd::kLockBlock, Params().U32(block)).result, 0u);
  EXPECT_EQ(other.Write(block, 0, {2}), status::kBlockLocked);
  EXPECT_EQ(owner.Write(block, 0, {3}), 0u);
  EXPECT_EQ(owner.Call(cmd::kDeallocateBlock, Params().U32(block)).result, 0u);
}

TEST(DeviceBlockData, WriteEraseLimitCountsChunks) {
  device::DeviceConfig config;
  config.writeEraseLimit = 3;
  auto d = OpenDevice(config);
  DeviceClient c(*d);
  ASSERT_EQ(c.Register(), 0u);
  const uint32_t block = c.Allocate(100);
  Reply limit = c.Call(cmd::kGetBlockWriteEraseLimit, Params().U32(block));
  ASSERT_EQ(limit.result, 0u);
  EXPECT_EQ(limit.Word(28), 3u);
  EXPECT_EQ(limit.Word(24), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Write(block, 0, {static_cast<uint8_t>(i)}), 0u);
  // A refused write does not count; an empty one neither.
  EXPECT_EQ(c.Write(block, 100, {1}), status::kOutOfRange);
  EXPECT_EQ(c.Write(block, 0, {9}), status::kWriteLimitReached);
  EXPECT_EQ(c.Call(cmd::kGetBlockWriteEraseLimit, Params().U32(block)).Word(24), 3u);
  std::vector<uint8_t> got;
  ASSERT_EQ(c.Read(block, 0, 1, &got), 0u);
  EXPECT_EQ(got, std::vector<uint8_t>{2});
}

}  // namespace
}  // namespace kivo::testing
