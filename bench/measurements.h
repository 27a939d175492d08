// The measurements of kivo_bench, each the library against its plain
// baseline on the same emulator, in the same process and the same minute:
// per-operation latency, 1 MiB throughput, thread scaling and the cost of a
// registration. Each returns figures; kivo_bench.cc prints them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench_device.h"
#include "bench_support.h"

namespace kivo::bench {

struct RunSettings {
  size_t samples = 2000;       // timed calls per latency figure
  int rounds = 3;              // repetitions of a latency figure; the best counts
  int transferRounds = 7;      // repetitions of a 1 MiB transfer, which is over in tens of milliseconds
  size_t opsPerThread = 2000;  // per thread in the scaling runs
  size_t registrations = 50;   // timed registrations
  std::string caFile;          // verifies the HTTPS road
};

// One road's session with its block, and the data written to it.
struct SessionUnderTest {
  BenchDevice* device = nullptr;
  RoadKind road = RoadKind::kHttp;
  ApplicationHandle handle = nullptr;
  uint32_t block = 0;
  const uint8_t* data = nullptr;  // kBlockSize bytes
};

struct LatencyRow {
  RoadKind road = RoadKind::kHttp;
  Operation operation = Operation::kGetBytesAvailable;
  Stats library, baseline;  // microseconds; the best round of each
  RoadCounts libraryRoad;   // what the library's calls cost the roads, all rounds
};

struct ThroughputRow {
  RoadKind road = RoadKind::kHttp;
  bool write = true;
  double librarySeconds = 0, baselineSeconds = 0;  // best round of each
  RoadCounts libraryRoad;                          // the library's transfers, all rounds
};

struct ScalingRow {
  RoadKind road = RoadKind::kHttp;
  size_t threads = 1;
  double libraryOpsPerSecond = 0, baselineOpsPerSecond = 0;
  RoadCounts library;  // what the library's contexts cost the roads, registration included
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
// threads threads, each with its own context and session, run
// GetBytesAvailable opsPerThread times through the library and then as
// plain requests.
ScalingRow MeasureScaling(BenchDevice& device, RoadKind road, size_t threads, const RunSettings& settings);
// On the calling thread, whose context it replaces.
RegistrationRow MeasureRegistration(BenchDevice& device, RoadKind road, const RunSettings& settings);

}  // namespace kivo::bench
