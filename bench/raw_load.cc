// N raw clients against one emulator.
#include "raw_load.h"

#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kivo::bench {

namespace {

double ThreadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One small operation of a session through a baseline client, with the work
// the library does around it.
void RawOperation(ApplicationHandle handle, PlainClient& client, RoadKind road) {
  Bytes response;
  const std::string wrapped = client.Wrap(SignedOperation(handle, Operation::kGetBytesAvailable, 0, 0, nullptr));
  if (!client.Exchange(wrapped, &response)) Fail(std::string(RoadName(road)) + " raw load: exchange failed");
  VerifyOperationResponse(handle, Operation::kGetBytesAvailable, response, nullptr);
}

}  // namespace

LoadRow MeasureRawLoad(BenchDevice& device, RoadKind road, size_t clients, size_t opsPerClient,
                       const std::string& caFile) {
  struct Times {
    Clock::time_point start, end;
    double cpu = 0;
  };
  std::vector<Times> times(clients);
  Barrier barrier(clients + 1);
  std::vector<std::thread> workers;
  for (size_t t = 0; t < clients; ++t) {
    workers.emplace_back([&, t] {
      Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
      const ApplicationHandle handle =
          device.Register(road, "raw load " + std::to_string(clients) + "/" + std::to_string(t));
      std::unique_ptr<PlainClient> client = device.NewPlainClient(road, Baseline::kRaw, caFile);
      for (int i = 0; i < 3; ++i) RawOperation(handle, *client, road);  // connection and 401 paid
      barrier.Wait();  // all ready
      barrier.Wait();  // go
      const double cpu = ThreadCpuMicros();
      times[t].start = Clock::now();
      for (size_t i = 0; i < opsPerClient; ++i) RawOperation(handle, *client, road);
      times[t].end = Clock::now();
      times[t].cpu = ThreadCpuMicros() - cpu;
      barrier.Wait();  // done
      client.reset();
      KIVOLIB_UnregisterApplication(handle);
      KIVOLIB_UninitializeCOMinThread();
    });
  }
  barrier.Wait();
  barrier.Wait();
  barrier.Wait();
  for (std::thread& w : workers) w.join();

  LoadRow row;
  row.road = road;
  row.clients = clients;
  row.requests = clients * opsPerClient;
  Clock::time_point first = times[0].start, last = times[0].end;
  double cpu = 0;
  for (const Times& x : times) {
    first = std::min(first, x.start);
    last = std::max(last, x.end);
    cpu += x.cpu;
  }
  const double seconds = std::chrono::duration<double>(last - first).count();
  row.requestsPerSecond = seconds > 0 ? static_cast<double>(row.requests) / seconds : 0;
  row.clientCpuMicros = row.requests > 0 ? cpu / static_cast<double>(row.requests) : 0;
  return row;
}

}  // namespace kivo::bench
