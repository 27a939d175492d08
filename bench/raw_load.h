// The emulator's own ceiling: N raw-socket clients, each on its own thread
// with its own registration, session and kept-alive connection, sending
// small operations (GetBytesAvailable) as fast as the emulator answers. Each
// request is signed, wrapped, posted, decoded and checked, as the library's
// would be, but by the cheapest client there is, so that what limits the
// figure is the emulator.
//
//   kivo_bench --load 1,8,32          the table alone
//
// RunParallel is the harness under it, which the thread-scaling figures use
// for the library and libcurl too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "bench_device.h"

namespace kivo::bench {

// One thread's timed call, made from its session before timing starts.
using Worker = std::function<void()>;
using WorkerFactory = std::function<Worker(ApplicationHandle)>;

struct ParallelFigures {
  size_t calls = 0;  // timed, all threads
  double callsPerSecond = 0;
  double cpuMicrosPerCall = 0;  // of the calling threads
  // Of the whole process (the calling threads, the in-process emulator's
  // and any other) from the start to the end, per call.
  double processCpuMicrosPerCall = 0;
};

// threads threads, each with a fresh thread context and a session of its
// own (tag names the applications), each making a worker and calling it
// callsPerThread times, all threads started together; the figures cover the
// first start to the last end (the process's CPU: from the start signal to
// the last thread's end).
ParallelFigures RunParallel(BenchDevice& device, RoadKind road, size_t threads, size_t callsPerThread,
                            const std::string& tag, const WorkerFactory& makeWorker);

// Calls a worker makes before the start, so that none of a thread's
// connection, 401 or first-use costs falls inside the timed window.
constexpr int kWorkerWarmUp = 3;

// A raw client's small operation on the session: signed, wrapped, posted,
// decoded and checked. The worker owns its warmed-up client.
Worker RawWorker(BenchDevice& device, RoadKind road, Baseline baseline, const std::string& caFile,
                 ApplicationHandle handle);

struct LoadRow {
  RoadKind road = RoadKind::kHttp;
  size_t clients = 1;
  ParallelFigures figures;
};

// clients raw clients, opsPerClient timed requests each; caFile verifies
// HTTPS.
LoadRow MeasureRawLoad(BenchDevice& device, RoadKind road, size_t clients, size_t opsPerClient,
                       const std::string& caFile);

// CPU time of the calling thread, and of the whole process.
double ThreadCpuMicros();
double ProcessCpuMicros();

}  // namespace kivo::bench
