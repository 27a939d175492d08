// Turning result codes into words and exit codes. The library's own codes
// are named and explained by KIVOLIB_GetResultText; device statuses by
// kivo's copy of kivo-device's status table, always said to be the
// emulator's (a real device documents its own); the detail of a network
// failure by the transport's documented encoding and, for an HTTP failure,
// by the detail of the calling thread's last failed exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "failure.h"
#include "kivolib.h"

namespace kivo::cli {

struct CodeExplanation {
  std::string name;          // KIVOLIB_STATUS_... or DEVICE_STATUS
  std::string sentence;      // what it means and what to do
  std::string deviceStatus;  // kivo-device's name for the status, when it has one
  Exit exit = Exit::kInternal;
};

// Offline: everything kivo knows about code.
CodeExplanation ExplainCode(uint32_t code);

// " (kivo-device: NAME)" for a status kivo-device names, else empty: the
// names are the emulator's, never presented as every device's.
std::string DeviceStatusLabel(const CodeExplanation& e);

// What a network error value of KIVOLIB_GetLastNetworkError means.
std::string ExplainNetworkError(uint32_t value);

// What the transport's detail of a failed exchange tells: one sentence (empty
// when it adds nothing to the network error value), the exit code that fits
// it, and whether the reachability probe can tell more.
struct ExchangeExplanation {
  std::string sentence;
  Exit exit = Exit::kNetwork;
  bool probe = false;
};
ExchangeExplanation ExplainExchange(const KIVOLIB_ExchangeDetail& detail);

// Context for turning a failed call into a Failure.
struct CallContext {
  std::string what;           // "cannot allocate block \"x\"", shown first
  std::string url;            // the target, for network diagnostics
  uint32_t networkError = 0;  // for 4103
  std::string hint;           // one more line of advice, when the caller has one
  bool registered = false;    // the call ran on a registration the device had accepted
  std::string sentence;       // in place of the code's own sentence, when the caller knows better
  std::optional<Exit> exit;   // in place of the code's own exit code, with such a sentence
};

// What 4099 means for an operation of a live session whose arguments kivo
// has checked, in place of the library's "correct the arguments": what is
// left is a request larger than the session may send, which a device reached
// through the local channel sets by the size it reports (a device reporting
// 0 has every request refused).
std::string SessionRefusalSentence();

// The Failure for a non-zero result code of a library call.
Failure ResultFailure(uint32_t code, const CallContext& context);

// Looks at whether anything accepts TCP connections at the URL's host and
// port, to tell an unreachable device from one that refused the exchange.
// A sentence for the user, or empty when the URL cannot be understood.
std::string ProbeReachability(const std::string& url);

}  // namespace kivo::cli
