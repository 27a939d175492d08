// The emulator's own ceiling: N raw-socket clients, each on its own thread
// with its own registration, session and kept-alive connection, sending
// small operations (GetBytesAvailable) as fast as the emulator answers. Each
// request is signed, wrapped, posted, decoded and checked, as the library's
// would be, but by the cheapest client there is, so that what limits the
// figure is the emulator.
//
//   kivo_bench --load 1,8,32          the table alone
//
// It needs nothing of the rest of kivo_bench but an emulator (BenchDevice).
#pragma once

#include <cstddef>
#include <string>

#include "bench_device.h"

namespace kivo::bench {

struct LoadRow {
  RoadKind road = RoadKind::kHttp;
  size_t clients = 1;
  size_t requests = 0;  // timed, all clients
  double requestsPerSecond = 0;
  double clientCpuMicros = 0;  // per request, of the client threads
};

// clients threads, opsPerClient timed requests each; caFile verifies HTTPS.
LoadRow MeasureRawLoad(BenchDevice& device, RoadKind road, size_t clients, size_t opsPerClient,
                       const std::string& caFile);

}  // namespace kivo::bench
