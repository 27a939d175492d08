// The measurements: the library's calls and the plain baseline's exchanges
// of the very same signed requests, timed one by one or as a whole.
#include "measurements.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace kivo::bench {

namespace {

constexpr size_t kWarmUp = 10;
constexpr uint32_t kChunksPerBlock = kBlockSize / kChunk;

uint32_t OffsetOf(size_t i) { return static_cast<uint32_t>(i % kChunksPerBlock) * kChunk; }

// The wire forms of the next count requests of the operation.
std::vector<std::string> SignedBatch(const SessionUnderTest& s, const PlainClient& client, Operation operation,
                                     size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(client.Wrap(SignedOperation(s.handle, operation, s.block, OffsetOf(i), s.data)));
  }
  return out;
}

void ExchangeOrFail(PlainClient& client, const std::string& wrapped, Bytes* response, RoadKind road) {
  if (!client.Exchange(wrapped, response)) Fail(std::string(RoadName(road)) + " baseline: exchange failed");
}

// A client that has paid for its connection and its 401 already.
std::unique_ptr<PlainClient> WarmClient(const SessionUnderTest& s, const RunSettings& settings) {
  std::unique_ptr<PlainClient> client = s.device->NewPlainClient(s.road, Baseline::kLibcurl, settings.caFile);
  Bytes response;
  for (const std::string& w : SignedBatch(s, *client, Operation::kGetBytesAvailable, 2)) {
    ExchangeOrFail(*client, w, &response, s.road);
    ExpectDeviceSuccess(response, RoadName(s.road));
  }
  return client;
}

void KeepBest(const Stats& round, Stats* best) {
  best->median = std::min(best->median, round.median);
  best->p99 = std::min(best->p99, round.p99);
}

// The roads report a request after answering it: give the last report of a
// finished call time to arrive before counting.
RoadCounts SettledCounts(BenchDevice& device) {
  RoadCounts previous = device.Counts();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const RoadCounts now = device.Counts();
    if (now.httpExchanges == previous.httpExchanges && now.localTransactions == previous.localTransactions) break;
    previous = now;
  }
  return device.Counts();
}

// What happened between two snapshots (connections: those first seen).
RoadCounts Difference(const RoadCounts& after, const RoadCounts& before) {
  RoadCounts d;
  d.httpExchanges = after.httpExchanges - before.httpExchanges;
  d.challenges = after.challenges - before.challenges;
  d.connections = after.connections - before.connections;
  d.localTransactions = after.localTransactions - before.localTransactions;
  return d;
}

bool SameCounts(const RoadCounts& a, const RoadCounts& b) {
  return a.httpExchanges == b.httpExchanges && a.challenges == b.challenges &&
         a.localTransactions == b.localTransactions;
}

// GetBytesAvailable through the library. On the local road a call that the
// emulator turned away unread (it refuses connections while all of its
// connection threads are busy) fails with 4101 before the device saw it: it
// is repeated and counted, as the baseline's refused exchanges are.
void GetBytesAvailable(ApplicationHandle handle, RoadKind road, size_t* refused) {
  for (;;) {
    uint32_t bytes = 0;
    const uint32_t result = KIVOLIB_GetBytesAvailable(handle, &bytes);
    if (result == KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED && road == RoadKind::kLocal && *refused < 1000) {
      ++*refused;
      continue;
    }
    Check(result, "KIVOLIB_GetBytesAvailable");
    return;
  }
}

}  // namespace

LatencyRow MeasureLatency(const SessionUnderTest& s, Operation operation, const RunSettings& settings) {
  LatencyRow row;
  row.road = s.road;
  row.operation = operation;
  const double infinity = std::numeric_limits<double>::infinity();
  row.library = row.baseline = Stats{infinity, infinity};
  std::unique_ptr<PlainClient> client = WarmClient(s, settings);
  uint8_t buffer[kChunk];
  std::vector<double> times;
  times.reserve(settings.samples);
  for (int round = 0; round < settings.rounds; ++round) {
    times.clear();
    const RoadCounts before = SettledCounts(*s.device);
    for (size_t i = 0; i < kWarmUp + settings.samples; ++i) {
      const Clock::time_point start = Clock::now();
      RunLibraryOperation(s.handle, operation, s.block, OffsetOf(i), s.data, buffer);
      if (i >= kWarmUp) times.push_back(MicrosSince(start));
    }
    Add(Difference(SettledCounts(*s.device), before), &row.libraryRoad);
    KeepBest(Summarize(times), &row.library);

    const std::vector<std::string> batch = SignedBatch(s, *client, operation, kWarmUp + settings.samples);
    std::vector<Bytes> responses(batch.size());
    times.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      const Clock::time_point start = Clock::now();
      ExchangeOrFail(*client, batch[i], &responses[i], s.road);
      if (i >= kWarmUp) times.push_back(MicrosSince(start));
    }
    for (const Bytes& r : responses) ExpectDeviceSuccess(r, RoadName(s.road));
    KeepBest(Summarize(times), &row.baseline);
  }
  return row;
}

ThroughputRow MeasureThroughput(const SessionUnderTest& s, bool write, const RunSettings& settings) {
  ThroughputRow row;
  row.road = s.road;
  row.write = write;
  row.librarySeconds = row.baselineSeconds = std::numeric_limits<double>::infinity();
  std::unique_ptr<PlainClient> client = WarmClient(s, settings);
  Bytes back(kBlockSize);
  for (int round = 0; round < settings.transferRounds; ++round) {
    uint32_t count = 0;
    const RoadCounts before = SettledCounts(*s.device);
    const Clock::time_point start = Clock::now();
    if (write) {
      Check(KIVOLIB_WriteBlock(s.handle, s.block, 0, kBlockSize, &count, s.data), "KIVOLIB_WriteBlock");
    } else {
      Check(KIVOLIB_ReadBlock(s.handle, s.block, 0, kBlockSize, &count, back.data()), "KIVOLIB_ReadBlock");
    }
    row.librarySeconds = std::min(row.librarySeconds, MicrosSince(start) / 1e6);
    Add(Difference(SettledCounts(*s.device), before), &row.libraryRoad);
    if (count != kBlockSize) Fail("short 1 MiB transfer");
    if (!write && std::memcmp(back.data(), s.data, kBlockSize) != 0) Fail("the block read back differs");

    const std::vector<std::string> batch =
        SignedBatch(s, *client, write ? Operation::kWriteChunk : Operation::kReadChunk, kChunksPerBlock);
    std::vector<Bytes> responses(batch.size());
    const Clock::time_point baselineStart = Clock::now();
    for (size_t i = 0; i < batch.size(); ++i) ExchangeOrFail(*client, batch[i], &responses[i], s.road);
    row.baselineSeconds = std::min(row.baselineSeconds, MicrosSince(baselineStart) / 1e6);
    for (const Bytes& r : responses) ExpectDeviceSuccess(r, RoadName(s.road));
  }
  return row;
}

ScalingRow MeasureScaling(BenchDevice& device, RoadKind road, size_t threads, const RunSettings& settings) {
  struct Times {
    Clock::time_point libraryStart, libraryEnd, baselineStart, baselineEnd;
    size_t refused = 0;
  };
  std::vector<Times> times(threads);
  Barrier barrier(threads + 1);
  const size_t k = settings.opsPerThread;
  device.ResetCounts();
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
      SessionUnderTest s;
      s.device = &device;
      s.road = road;
      s.handle = device.Register(road, "scaling " + std::to_string(threads) + "/" + std::to_string(t));
      barrier.Wait();  // all registered
      barrier.Wait();  // go
      times[t].libraryStart = Clock::now();
      for (size_t i = 0; i < k; ++i) GetBytesAvailable(s.handle, road, &times[t].refused);
      times[t].libraryEnd = Clock::now();
      barrier.Wait();  // the library's part is over
      barrier.Wait();  // and counted
      std::unique_ptr<PlainClient> client = WarmClient(s, settings);
      const std::vector<std::string> batch = SignedBatch(s, *client, Operation::kGetBytesAvailable, k);
      std::vector<Bytes> responses(k);
      barrier.Wait();  // baselines ready
      barrier.Wait();  // go
      times[t].baselineStart = Clock::now();
      for (size_t i = 0; i < k; ++i) ExchangeOrFail(*client, batch[i], &responses[i], road);
      times[t].baselineEnd = Clock::now();
      for (const Bytes& r : responses) ExpectDeviceSuccess(r, RoadName(road));
      barrier.Wait();  // done
      client.reset();
      KIVOLIB_UnregisterApplication(s.handle);
      KIVOLIB_UninitializeCOMinThread();
    });
  }
  ScalingRow row;
  row.road = road;
  row.threads = threads;
  barrier.Wait();  // registered
  barrier.Wait();  // go
  barrier.Wait();  // the library's part is over
  row.library = SettledCounts(device);
  barrier.Wait();  // counted
  barrier.Wait();  // baselines ready
  barrier.Wait();  // go
  barrier.Wait();  // done
  for (std::thread& w : workers) w.join();

  auto throughput = [&](Clock::time_point Times::*start, Clock::time_point Times::*end) {
    Clock::time_point first = times[0].*start, last = times[0].*end;
    for (const Times& x : times) {
      first = std::min(first, x.*start);
      last = std::max(last, x.*end);
    }
    const double seconds = std::chrono::duration<double>(last - first).count();
    return seconds > 0 ? static_cast<double>(threads * k) / seconds : 0.0;
  };
  for (const Times& x : times) row.libraryRefused += x.refused;
  row.libraryOpsPerSecond = throughput(&Times::libraryStart, &Times::libraryEnd);
  row.baselineOpsPerSecond = throughput(&Times::baselineStart, &Times::baselineEnd);
  return row;
}

RegistrationRow MeasureRegistration(BenchDevice& device, RoadKind road, const RunSettings& settings) {
  RegistrationRow row;
  row.road = road;
  Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");  // a fresh context
  std::vector<ApplicationHandle> handles;
  device.ResetCounts();
  handles.push_back(device.Register(road, "registration first"));
  row.first = SettledCounts(device);
  std::vector<double> times;
  for (size_t i = 0; i < settings.registrations; ++i) {
    device.ResetCounts();
    const Clock::time_point start = Clock::now();
    handles.push_back(device.Register(road, "registration " + std::to_string(i)));
    times.push_back(MicrosSince(start));
    const RoadCounts counts = SettledCounts(device);
    if (i == 0) row.later = counts;
    if (!SameCounts(counts, row.later)) row.laterAllEqual = false;
  }
  row.micros = Summarize(times);
  for (ApplicationHandle h : handles) KIVOLIB_UnregisterApplication(h);
  return row;
}

}  // namespace kivo::bench
