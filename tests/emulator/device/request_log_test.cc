// The request log: one entry per request with what the device decoded and
// the road it came by, and never a key, digest or password; and the status
// table the tools explain numbers with.
#include <malloc.h>

#include <cstdio>
#include <fstream>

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

TEST(DeviceRequestLog, RingKeepsTheNewestEntriesAndUpdatesOnlyThose) {
  struct Case {
    size_t capacity;
    std::vector<uint32_t> kept;  // command codes left after appending 1..5
  };
  for (const Case& c : {Case{3, {3, 4, 5}}, Case{5, {1, 2, 3, 4, 5}}, Case{0, {}}}) {
    SCOPED_TRACE(c.capacity);
    device::RequestLog log(c.capacity);
    size_t heard = 0;
    log.SetListener([](const device::RequestLogEntry&, void* n) { ++*static_cast<size_t*>(n); }, &heard);
    for (uint32_t code = 1; code <= 5; ++code) {
      device::RequestLogEntry e;
      e.commandCode = code;
      EXPECT_EQ(log.Append(e), code - 1);  // sequence numbers count on past dropped entries
    }
    EXPECT_EQ(heard, 5u);
    device::RequestLogEntry roadFields;
    roadFields.road = "http";
    log.Update(0, roadFields);  // dropped unless the ring holds all five
    log.Update(4, roadFields);
    std::vector<device::RequestLogEntry> got = log.Snapshot();
    std::vector<uint32_t> codes;
    for (const device::RequestLogEntry& e : got) codes.push_back(e.commandCode);
    EXPECT_EQ(codes, c.kept);
    for (const device::RequestLogEntry& e : got) {
      const bool updated = e.commandCode == 5 || (e.commandCode == 1 && c.capacity >= 5);
      EXPECT_EQ(e.road, updated ? "http" : "") << e.commandCode;
    }
  }
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A device that answers request after request keeps a log of bounded size:
// past the warm-up its heap stays flat. An unbounded log grows by a few
// hundred bytes per request, tens of megabytes over this run.
TEST(DeviceRequestLog, HeapStaysFlatOverManyRequests) {
  device::DeviceConfig config;
  config.requestLogEntries = 1000;
  auto d = OpenDevice(config);
  const std::vector<uint8_t> request = {1, 0, 0, 0, 0x01, 0, 0, 0x04, 0, 0, 0, 0};  // maximum message size
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(Send(*d, request).size(), 20u);
  };
  run(5000);
  const size_t heapBefore = mallinfo2().uordblks;
  const size_t residentBefore = ResidentBytes();
  constexpr int kRequests = 300000;
  run(kRequests);
  const size_t heapAfter = mallinfo2().uordblks;
  const size_t residentAfter = ResidentBytes();
  const auto growth = [](size_t before, size_t after) { return after > before ? after - before : size_t{0}; };
  std::printf("request log soak: %d requests, heap %+zd bytes, resident %+zd bytes, %zu entries kept\n", kRequests,
              static_cast<ssize_t>(heapAfter - heapBefore), static_cast<ssize_t>(residentAfter - residentBefore),
              d->Log().Snapshot().size());
  EXPECT_EQ(d->Log().Snapshot().size(), 1000u);
  // An unbounded log would add kRequests entries of 200+ bytes each.
  EXPECT_LT(growth(heapBefore, heapAfter), size_t{4} << 20);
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
