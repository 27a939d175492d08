// Turning result codes into words and exit codes. The library's own codes
// are named and explained by KIVOLIB_GetResultText; device statuses by the
// emulated device's status table (the same numbers a real device would need
// its own documentation for); the detail of a network failure by the
// transport's documented encoding.
#pragma once

#include <cstdint>
#include <string>

#include "failure.h"

namespace kivo::cli {

struct CodeExplanation {
  std::string name;          // KIVOLIB_STATUS_... or DEVICE_STATUS
  std::string sentence;      // what it means and what to do
  std::string deviceStatus;  // the device's name for the status, when known
  Exit exit = Exit::kInternal;
};

// Offline: everything kivo knows about code.
CodeExplanation ExplainCode(uint32_t code);

// What a network error value of KIVOLIB_GetLastNetworkError means.
std::string ExplainNetworkError(uint32_t value);

// Context for turning a failed call into a Failure.
struct CallContext {
  std::string what;           // "cannot allocate block \"x\"", shown first
  std::string url;            // the target, for network diagnostics
  uint32_t networkError = 0;  // for 4103
  std::string hint;           // one more line of advice, when the caller has one
  bool registered = false;    // the call ran on a registration the device had accepted
};

// The Failure for a non-zero result code of a library call.
Failure ResultFailure(uint32_t code, const CallContext& context);

// Looks at whether anything accepts TCP connections at the URL's host and
// port, to tell an unreachable device from one that refused the exchange.
// A sentence for the user, or empty when the URL cannot be understood.
std::string ProbeReachability(const std::string& url);

}  // namespace kivo::cli
