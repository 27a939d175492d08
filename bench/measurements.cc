// The measurements: the library's calls and the baselines' exchanges of
// the same operations on the same session, timed one by one or as a whole.
#include "measurements.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "raw_load.h"

namespace kivo::bench {

namespace {

constexpr size_t kWarmUp = 10;
constexpr uint32_t kChunksPerBlock = kBlockSize / kChunk;

uint32_t OffsetOf(size_t i) { return static_cast<uint32_t>(i % kChunksPerBlock) * kChunk; }

// One baseline call, all of it: the request signed with the session's next
// number, wrapped, carried, the reply decoded and the response checked.
void BaselineCall(const SessionUnderTest& s, PlainClient& client, Operation operation, uint32_t offset,
                  uint8_t* buffer) {
  Bytes response;
  const std::string wrapped = client.Wrap(SignedOperation(s.handle, operation, s.block, offset, s.data));
  if (!client.Exchange(wrapped, &response)) Fail(std::string(RoadName(s.road)) + " baseline: exchange failed");
  VerifyOperationResponse(s.handle, operation, response, buffer);
}

// The baseline clients of the session's road, each having paid for its
// connection and its 401 already; null for the library.
struct Clients {
  std::unique_ptr<PlainClient> libcurl, raw;
  Clients(const SessionUnderTest& s, const RunSettings& settings) {
    uint8_t buffer[kChunk];
    for (Contender c : ContendersOf(s.road)) {
      if (c == Contender::kLibrary) continue;
      std::unique_ptr<PlainClient>& client = c == Contender::kRaw ? raw : libcurl;
      client = s.device->NewPlainClient(s.road, c == Contender::kRaw ? Baseline::kRaw : Baseline::kLibcurl,
                                        settings.caFile);
      for (int i = 0; i < 2; ++i) BaselineCall(s, *client, Operation::kGetBytesAvailable, 0, buffer);
    }
  }
  PlainClient* Of(Contender c) const { return c == Contender::kRaw ? raw.get() : libcurl.get(); }
};

// The contenders of the road in the order of this round.
std::vector<Contender> InTurn(RoadKind road, size_t round) {
  std::vector<Contender> order = ContendersOf(road);
  std::rotate(order.begin(), order.begin() + static_cast<long>(round % order.size()), order.end());
  return order;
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

const char* ContenderName(Contender contender) {
  switch (contender) {
    case Contender::kLibrary:
      return "library";
    case Contender::kLibcurl:
      return "libcurl";
    default:
      return "raw";
  }
}

std::vector<Contender> ContendersOf(RoadKind road) {
  if (road == RoadKind::kLocal) return {Contender::kLibrary, Contender::kRaw};
  return {Contender::kLibrary, Contender::kLibcurl, Contender::kRaw};
}

LatencyRow MeasureLatency(const SessionUnderTest& s, Operation operation, const RunSettings& settings) {
  LatencyRow row;
  row.road = s.road;
  row.operation = operation;
  Clients clients(s, settings);
  uint8_t buffer[kChunk];
  size_t next = 0;  // the offset of the next call
  for (int round = 0; round < settings.rounds; ++round) {
    for (Contender c : InTurn(s.road, static_cast<size_t>(round))) {
      Series& series = SeriesOf(row, c);
      series.measured = true;
      PlainClient* client = clients.Of(c);
      auto call = [&](uint32_t offset) {
        if (c == Contender::kLibrary) {
          RunLibraryOperation(s.handle, operation, s.block, offset, s.data, buffer);
        } else {
          BaselineCall(s, *client, operation, offset, buffer);
        }
      };
      for (size_t i = 0; i < kWarmUp; ++i) call(OffsetOf(next++));
      const RoadCounts before = SettledCounts(*s.device);
      const double cpu = ThreadCpuMicros();
      for (size_t i = 0; i < settings.samples; ++i) {
        const uint32_t offset = OffsetOf(next++);
        const Clock::time_point start = Clock::now();
        call(offset);
        series.micros.push_back(MicrosSince(start));
      }
      series.cpuMicros += ThreadCpuMicros() - cpu;
      if (c == Contender::kLibrary) Add(Difference(SettledCounts(*s.device), before), &row.libraryRoad);
    }
  }
  return row;
}

ThroughputRow MeasureThroughput(const SessionUnderTest& s, bool write, const RunSettings& settings) {
  ThroughputRow row;
  row.road = s.road;
  row.write = write;
  Clients clients(s, settings);
  Bytes back(kBlockSize);
  const Operation chunk = write ? Operation::kWriteChunk : Operation::kReadChunk;
  for (int round = 0; round < settings.transferRounds; ++round) {
    for (Contender c : InTurn(s.road, static_cast<size_t>(round))) {
      Series& series = SeriesOf(row, c);
      series.measured = true;
      const RoadCounts before = SettledCounts(*s.device);
      std::memset(back.data(), 0, back.size());
      const double cpu = ThreadCpuMicros();
      const Clock::time_point start = Clock::now();
      if (c == Contender::kLibrary) {
        uint32_t count = 0;
        if (write) {
          Check(KIVOLIB_WriteBlock(s.handle, s.block, 0, kBlockSize, &count, s.data), "KIVOLIB_WriteBlock");
        } else {
          Check(KIVOLIB_ReadBlock(s.handle, s.block, 0, kBlockSize, &count, back.data()), "KIVOLIB_ReadBlock");
        }
        if (count != kBlockSize) Fail("short 1 MiB transfer");
      } else {
        for (uint32_t i = 0; i < kChunksPerBlock; ++i) {
          BaselineCall(s, *clients.Of(c), chunk, i * kChunk, back.data() + i * kChunk);
        }
      }
      series.micros.push_back(MicrosSince(start));
      series.cpuMicros += ThreadCpuMicros() - cpu;
      if (c == Contender::kLibrary) Add(Difference(SettledCounts(*s.device), before), &row.libraryRoad);
      if (!write && std::memcmp(back.data(), s.data, kBlockSize) != 0) {
        Fail(std::string("the block read back by the ") + ContenderName(c) + " differs");
      }
    }
  }
  return row;
}

ScalingRow MeasureScaling(BenchDevice& device, RoadKind road, size_t threads, size_t rotation,
                          const RunSettings& settings) {
  ScalingRow row;
  row.road = road;
  row.threads = threads;
  const size_t k = settings.opsPerThread;
  for (Contender c : InTurn(road, rotation)) {
    if (c == Contender::kRaw) {
      const ParallelFigures f = MeasureRawLoad(device, road, threads, k, settings.caFile).figures;
      row.raw = f.callsPerSecond;
      row.rawCpu = f.cpuMicrosPerCall;
    } else if (c == Contender::kLibcurl) {
      const ParallelFigures f = RunParallel(device, road, threads, k, "scaling libcurl", [&](ApplicationHandle handle) {
        return RawWorker(device, road, Baseline::kLibcurl, settings.caFile, handle);
      });
      row.libcurl = f.callsPerSecond;
      row.libcurlCpu = f.cpuMicrosPerCall;
    } else {
      std::atomic<size_t> refused{0};
      device.ResetCounts();
      const ParallelFigures f = RunParallel(device, road, threads, k, "scaling library", [&](ApplicationHandle handle) {
        Worker call = [handle, road, &refused] {
          size_t mine = 0;
          GetBytesAvailable(handle, road, &mine);
          if (mine != 0) refused.fetch_add(mine);
        };
        // Untimed, as the baselines' first calls are (RawWorker).
        for (int i = 0; i < kWorkerWarmUp; ++i) call();
        return call;
      });
      row.library = f.callsPerSecond;
      row.libraryCpu = f.cpuMicrosPerCall;
      row.emulatorCpu = f.processCpuMicrosPerCall - f.cpuMicrosPerCall;
      row.libraryRoad = SettledCounts(device);
      row.libraryRefused = refused.load();
    }
  }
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
