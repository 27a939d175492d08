// Device-level faults: each one shows in the next response it matches, as
// the client's checks see it, and is then used up.
#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

using device::Fault;
using device::FaultKind;

Fault MakeFault(FaultKind kind, uint32_t value, uint32_t command = device::kAnyCommand, uint32_t count = 1) {
  Fault f;
  f.kind = kind;
  f.value = value;
  f.commandIndex = command;
  f.count = count;
  return f;
}

TEST(DeviceFaults, EachFaultShowsOnceAsTheClientSeesIt) {
  struct Case {
    const char* what;
    Fault fault;
    ResultCode expected;
  };
  const Case cases[] = {
      {"status", MakeFault(FaultKind::kStatus, 2999), 2999},
      {"broken digest", MakeFault(FaultKind::kBrokenDigest, 0), KIVOLIB_STATUS_AUTHENTICATION_FAILED},
      {"wrong sequence number", MakeFault(FaultKind::kWrongSequence, 0), KIVOLIB_STATUS_AUTHENTICATION_FAILED},
      {"wrong size", MakeFault(FaultKind::kWrongSize, 4), KIVOLIB_STATUS_GENERAL_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OpenDevice();
    DeviceClient client(*d);
    ASSERT_EQ(client.Register(), 0u);
    d->Faults().Add(c.fault);
    EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, c.expected);
    EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, 0u);
    EXPECT_TRUE(d->Faults().Empty());
  }
}

TEST(DeviceFaults, StatusFaultSkipsTheCommand) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  d->Faults().Add(MakeFault(FaultKind::kStatus, 2024, cmd::kRegisterApplication));
  EXPECT_EQ(client.Register(), 2024u);
  ASSERT_EQ(client.Register(), 0u);
  EXPECT_EQ(client.Call(cmd::kGetRegisteredApplications, Params().U32(0)).Word(28), 1u);

  d->Faults().Add(MakeFault(FaultKind::kStatus, 2014, cmd::kAllocateBlock, 2));
  EXPECT_EQ(client.Call(cmd::kAllocateBlock, Params().U32(1).U32(0).Name(u"x")).result, 2014u);
  EXPECT_EQ(client.Call(cmd::kAllocateBlock, Params().U32(1).U32(0).Name(u"x")).result, 2014u);
  EXPECT_EQ(client.Call(cmd::kGetAllocatedBlocks, Params().U32(0).U32(0)).Word(28), 0u);
  EXPECT_NE(client.Allocate(1), 0u);
}

TEST(DeviceFaults, ShortReadCutsBlockReads) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  const uint32_t block = client.Allocate(1000);
  d->Faults().Add(MakeFault(FaultKind::kShortRead, 100, device::kAnyCommand, 2));
  // Other commands do not use the fault up.
  ASSERT_EQ(client.Call(cmd::kGetBytesAvailable).result, 0u);
  std::vector<uint8_t> got;
  ASSERT_EQ(client.Read(block, 0, 1000, &got), 0u);
  EXPECT_EQ(got.size(), 100u);
  ASSERT_EQ(client.Read(block, 950, 1000, &got), 0u);
  EXPECT_EQ(got.size(), 50u);
  ASSERT_EQ(client.Read(block, 0, 1000, &got), 0u);
  EXPECT_EQ(got.size(), 1000u);
}

TEST(DeviceFaults, FaultsWaitForAResponseTheyCanShowIn) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  // A broken digest cannot show in an unauthenticated answer: it stays
  // queued for the next authenticated one.
  d->Faults().Add(MakeFault(FaultKind::kBrokenDigest, 0));
  EXPECT_EQ(client.Call(cmd::kGetTimeoutValues).result, 0u);
  EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  // A fault for one command leaves the others alone.
  d->Faults().Add(MakeFault(FaultKind::kStatus, 2999, cmd::kReadBlock));
  EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, 0u);
  EXPECT_FALSE(d->Faults().Empty());
  // Road-level faults are never taken by the device.
  d->Faults().Clear();
  d->Faults().Add(MakeFault(FaultKind::kHttpStatus, 500));
  EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, 0u);
  EXPECT_TRUE(d->Faults().TakeRoadFault(cmd::kGetBytesAvailable).has_value());
}

TEST(DeviceFaults, DeviceInformationRepliesTakeStatusAndSize) {
  auto d = OpenDevice();
  const std::vector<uint8_t> maxSize = {1, 0, 0, 0, 0x01, 0, 0, 0x04, 0, 0, 0, 0};
  const std::vector<uint8_t> codeVersions = {1, 0, 0, 0, 0x1A, 0, 0, 0x04, 0, 0, 0, 0};
  d->Faults().Add(MakeFault(FaultKind::kStatus, 2999, cmd::kGetMaxMessageSize));
  d->Faults().Add(MakeFault(FaultKind::kWrongSize, 3, device::kCodeVersionsIndex));
  std::vector<uint8_t> r = Send(*d, maxSize);
  EXPECT_EQ(protocol::CheckDeviceInfoReply(0x04800001, r.data(), static_cast<uint32_t>(r.size())), 2999u);
  r = Send(*d, codeVersions);
  EXPECT_EQ(r.size(), 85u + 44 + 3);
  EXPECT_EQ(WordAt(r, 8), r.size() - 12);
  r = Send(*d, maxSize);
  EXPECT_EQ(r.size(), 20u);
}

}  // namespace
}  // namespace kivo::testing
