// The figures of one kivo_bench run and the tables they are printed as.
#pragma once

#include <utility>
#include <vector>

#include "measurements.h"
#include "memory_probe.h"
#include "oneshot.h"
#include "raw_load.h"

namespace kivo::bench {

struct Report {
  std::vector<LatencyRow> latency;
  std::vector<ThroughputRow> throughput;
  std::vector<ScalingRow> scaling;
  std::vector<LoadRow> load;
  std::vector<RegistrationRow> registration;
  std::vector<std::pair<RoadKind, RoadCounts>> singleContext;  // the library's latency and throughput calls
  size_t refusedLocal = 0;  // local baseline exchanges the emulator turned away unread, sent again
  bool hasMemory = false;
  MemoryFigures memory;
  bool hasOneShot = false;
  OneShotRow oneShot;
};

// The emulator's ceiling: requests per second of raw clients.
void PrintLoad(const std::vector<LoadRow>& rows, size_t opsPerClient);

// Prints every table that has figures.
void Print(const Report& report, const RunSettings& settings, bool quick);

}  // namespace kivo::bench
