// One-shot commands: a whole `kivo df` process (start, registration, one
// query, exit) next to one `curl` process doing a Digest POST of a
// GetBytesAvailable request with the library's header set, both against
// the in-process emulator over HTTP, a new process each run, taking turns.
#pragma once

#include <cstddef>
#include <string>

#include "bench_device.h"

namespace kivo::bench {

struct OneShotRow {
  size_t runs = 0;
  Stats kivoMillis, curlMillis;
  std::string curlMissing;  // why there are no curl figures, when there are none
};

// kivo: the path of the kivo program; curl is looked up on PATH.
OneShotRow MeasureOneShot(BenchDevice& device, const Scratch& scratch, const std::string& kivo, size_t runs);

}  // namespace kivo::bench
