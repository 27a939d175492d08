// N clients on N threads against one emulator.
#include "raw_load.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace kivo::bench {

namespace {

double CpuMicros(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

double ThreadCpuMicros() { return CpuMicros(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuMicros() { return CpuMicros(CLOCK_PROCESS_CPUTIME_ID); }

ParallelFigures RunParallel(BenchDevice& device, RoadKind road, size_t threads, size_t callsPerThread,
                            const std::string& tag, const WorkerFactory& makeWorker) {
  struct Times {
    Clock::time_point start, end;
    double cpu = 0;
  };
  std::vector<Times> times(threads);
  Barrier barrier(threads + 1);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Named, so that a profile or a per-thread CPU count tells the
      // clients from the emulator's threads in this process.
      (void)pthread_setname_np(pthread_self(), "bench-client");
      Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
      const ApplicationHandle handle =
          device.Register(road, tag + " " + std::to_string(threads) + "/" + std::to_string(t));
      {
        Worker work = makeWorker(handle);
        barrier.Wait();  // all ready
        barrier.Wait();  // go
        const double cpu = ThreadCpuMicros();
        times[t].start = Clock::now();
        for (size_t i = 0; i < callsPerThread; ++i) work();
        times[t].end = Clock::now();
        times[t].cpu = ThreadCpuMicros() - cpu;
        barrier.Wait();  // done
      }
      KIVOLIB_UnregisterApplication(handle);
      KIVOLIB_UninitializeCOMinThread();
    });
  }
  barrier.Wait();
  const double processBefore = ProcessCpuMicros();
  barrier.Wait();
  barrier.Wait();
  const double process = ProcessCpuMicros() - processBefore;
  for (std::thread& w : workers) w.join();

  ParallelFigures figures;
  figures.calls = threads * callsPerThread;
  Clock::time_point first = times[0].start, last = times[0].end;
  double cpu = 0;
  for (const Times& x : times) {
    first = std::min(first, x.start);
    last = std::max(last, x.end);
    cpu += x.cpu;
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  const auto calls = static_cast<double>(figures.calls);
  figures.callsPerSecond = seconds > 0 ? calls / seconds : 0;
  figures.cpuMicrosPerCall = figures.calls > 0 ? cpu / calls : 0;
  figures.processCpuMicrosPerCall = figures.calls > 0 ? process / calls : 0;
  return figures;
}

Worker RawWorker(BenchDevice& device, RoadKind road, Baseline baseline, const std::string& caFile,
                 ApplicationHandle handle) {
  std::shared_ptr<PlainClient> client = device.NewPlainClient(road, baseline, caFile);
  auto call = [client, handle, road] {
    Bytes response;
    const std::string wrapped =
        client->Wrap(SignedOperation(handle, Operation::kGetBytesAvailable, 0, 0, nullptr));
    if (!client->Exchange(wrapped, &response)) Fail(std::string(RoadName(road)) + " baseline: exchange failed");
    VerifyOperationResponse(handle, Operation::kGetBytesAvailable, response, nullptr);
  };
  for (int i = 0; i < kWorkerWarmUp; ++i) call();  // the connection and the 401 paid before timing
  return call;
}

LoadRow MeasureRawLoad(BenchDevice& device, RoadKind road, size_t clients, size_t opsPerClient,
                       const std::string& caFile) {
  LoadRow row;
  row.road = road;
  row.clients = clients;
  row.figures = RunParallel(device, road, clients, opsPerClient, "raw load", [&](ApplicationHandle handle) {
    return RawWorker(device, road, Baseline::kRaw, caFile, handle);
  });
  return row;
}

}  // namespace kivo::bench
