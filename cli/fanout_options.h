// The options of a run on several devices (--fanout, --connect-timeout,
// --timeout, --deadline, --retry, --collate), read and checked before any
// device is asked.
#pragma once

#include <cstdint>

#include "args.h"
#include "device_budget.h"

namespace kivo::cli {

struct FanoutOptions {
  uint32_t fanout = 64;  // devices worked on at once
  uint32_t retries = 0;
  bool collate = false;
  // Per device; the run's deadline (runEnd) is set when the fan-out starts,
  // from deadlineMs.
  TimeLimits limits;
  std::optional<uint32_t> deadlineMs;
};

// fleet: several devices. --connect-timeout and --timeout fall back on
// KIVO_CONNECT_TIMEOUT and KIVO_TIMEOUT, and in a fleet then on their
// defaults (10 and 60 seconds); a single device given none of the time
// options keeps the library's limits (which read the same variables).
// Throws Failure (invalid argument).
FanoutOptions ReadFanoutOptions(const ParsedArgs& args, bool fleet);

constexpr uint32_t kDefaultFanout = 64;
constexpr uint32_t kMaxFanout = 1024;
constexpr uint32_t kFleetConnectMs = 10 * 1000;
constexpr uint32_t kFleetDeviceMs = 60 * 1000;

}  // namespace kivo::cli
