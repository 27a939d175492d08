// The measurements of kivo_bench, each the library against its baselines on
// the same emulator, in the same process and the same minute: per-operation
// latency and client CPU, 1 MiB transfers, thread scaling and the cost of a
// registration. Each returns figures; kivo_bench.cc prints them.
//
// Within every round the library and the baselines take turns in an order
// that rotates from round to round, so that none of them always runs first
// on a cold cache or last on a tired machine; the figures are over all
// rounds, never the best one. Every baseline call signs its request, wraps
// it, carries it, decodes the reply and checks the response inside its
// timer, as the library's call does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench_device.h"
#include "bench_support.h"

namespace kivo::bench {

struct RunSettings {
  size_t samples = 1000;       // timed calls per latency figure and round
  int rounds = 5;              // rounds of a latency figure, in rotating order
  int transferRounds = 7;      // rounds of a 1 MiB transfer, which is over in tens of milliseconds
  size_t opsPerThread = 2000;  // per thread in the scaling runs
  std::vector<size_t> threadCounts;  // the scaling runs' thread counts
  size_t registrations = 50;   // timed registrations
  size_t loadOpsPerClient = 5000;  // per raw client of the emulator's ceiling
  size_t oneShotRuns = 30;     // runs of each one-shot command
  std::string caFile;          // verifies the HTTPS road
};

// Who makes a call: the library, or one of the baselines.
enum class Contender { kLibrary, kLibcurl, kRaw };
const char* ContenderName(Contender contender);
// The contenders of a road: the local channel has no libcurl baseline.
std::vector<Contender> ContendersOf(RoadKind road);

// One road's session with its block, and the data written to it.
struct SessionUnderTest {
  BenchDevice* device = nullptr;
  RoadKind road = RoadKind::kHttp;
  ApplicationHandle handle = nullptr;
  uint32_t block = 0;
  const uint8_t* data = nullptr;  // kBlockSize bytes
};

// The timed calls of one contender, all rounds.
struct Series {
  bool measured = false;
  std::vector<double> micros;  // one per call
  double cpuMicros = 0;        // of the calling thread, all calls
  Stats Summary() const { return Summarize(micros); }
  double CpuPerCall() const { return micros.empty() ? 0 : cpuMicros / static_cast<double>(micros.size()); }
};

// The series of a contender in a row that has one of each (a latency or a
// throughput row).
template <typename Row>
auto& SeriesOf(Row& row, Contender c) {
  return c == Contender::kLibrary ? row.library : c == Contender::kLibcurl ? row.libcurl : row.raw;
}

struct LatencyRow {
  RoadKind road = RoadKind::kHttp;
  Operation operation = Operation::kGetBytesAvailable;
  Series library, libcurl, raw;
  RoadCounts libraryRoad;  // what the library's calls cost the roads, all rounds
};

struct ThroughputRow {
  RoadKind road = RoadKind::kHttp;
  bool write = true;
  Series library, libcurl, raw;  // one entry per 1 MiB transfer
  RoadCounts libraryRoad;        // the library's transfers, all rounds
};

struct ScalingRow {
  RoadKind road = RoadKind::kHttp;
  size_t threads = 1;
  double library = 0, libcurl = 0, raw = 0;  // calls per second; raw is the emulator's ceiling
  // µs of CPU per call: of each contender's calling threads, and of the
  // rest of the process (the emulator) while the library's calls ran.
  double libraryCpu = 0, libcurlCpu = 0, rawCpu = 0, emulatorCpu = 0;
  RoadCounts libraryRoad;  // what the library's contexts cost the roads, registration included
  size_t libraryRefused = 0;  // local calls the emulator turned away unread, repeated
};

struct RegistrationRow {
  RoadKind road = RoadKind::kHttp;
  RoadCounts first;  // the first registration on a fresh thread context
  RoadCounts later;  // each one after it on the same context (all the same)
  bool laterAllEqual = true;
  Stats micros;  // the later ones
};

LatencyRow MeasureLatency(const SessionUnderTest& s, Operation operation, const RunSettings& settings);
ThroughputRow MeasureThroughput(const SessionUnderTest& s, bool write, const RunSettings& settings);
// threads threads, each with its own context and session, call
// GetBytesAvailable opsPerThread times, the library and each baseline in
// turn (rotation picks the order).
ScalingRow MeasureScaling(BenchDevice& device, RoadKind road, size_t threads, size_t rotation,
                          const RunSettings& settings);
// On the calling thread, whose context it replaces.
RegistrationRow MeasureRegistration(BenchDevice& device, RoadKind road, const RunSettings& settings);

}  // namespace kivo::bench
