// The request log: one entry per request with what the device decoded and
// the road it came by, and never a key, digest or password; and the status
// table the tools explain numbers with.
#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

TEST(DeviceRequestLog, OneEntryPerRequestWithDecodedParameters) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  const uint32_t block = client.Allocate(64);
  d->Log().Clear();

  device::RoadInfo road;
  road.road = device::Road::kHttps;
  road.endpointPath = "/StorageService";
  road.connectionId = 42;
  road.authScheme = "Digest";
  Reply probe = client.Call(cmd::kReadBlock, Params().U32(block).U32(8).U32(16));
  std::vector<uint8_t> again = d->Handle(probe.request.data(), probe.request.size(), road);  // a replay

  std::vector<device::RequestLogEntry> log = d->Log().Snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(road.logEntry, 1u);
  const device::RequestLogEntry& read = log[0];
  EXPECT_EQ(read.commandIndex, cmd::kReadBlock);
  EXPECT_EQ(read.commandCode, 0x0300000Cu);
  EXPECT_EQ(read.requestSize, 48u);
  EXPECT_EQ(read.responseSize, 44u + 16u);
  EXPECT_EQ(read.status, 0u);
  EXPECT_EQ(read.params.at("block"), block);
  EXPECT_EQ(read.params.at("offset"), 8u);
  EXPECT_EQ(read.params.at("length"), 16u);
  EXPECT_EQ(read.params.at("count"), 16u);
  EXPECT_EQ(read.params.at("application"), client.id());
  EXPECT_EQ(read.road, "local-primary");
  const device::RequestLogEntry& replay = log[1];
  EXPECT_EQ(replay.status, device::status::kSequenceReplayed);
  EXPECT_EQ(replay.road, "https");
  EXPECT_EQ(replay.path, "/StorageService");
  EXPECT_EQ(replay.connectionId, 42u);
  EXPECT_EQ(replay.authScheme, "Digest");
  for (const device::RequestLogEntry& e : log) {
    for (const auto& p : e.params) {
      for (const char* secret : {"key", "digest", "mac", "password"}) {
        EXPECT_EQ(p.first.find(secret), std::string::npos) << p.first;
      }
    }
  }
}

TEST(DeviceStatuses, NumbersAreDistinctAndNeverTheLibrarys) {
  std::set<uint32_t> seen;
  for (const device::DeviceStatusInfo& s : device::kDeviceStatuses) {
    EXPECT_TRUE(seen.insert(s.code).second) << s.code;
    EXPECT_TRUE(s.code != 0 && s.code != 6 && s.code != 7 && (s.code < 4096 || s.code > 4106)) << s.code;
    EXPECT_EQ(device::FindDeviceStatus(s.code), &s);
  }
  EXPECT_EQ(device::FindDeviceStatus(4099), nullptr);
}

}  // namespace
}  // namespace kivo::testing
