// The time budget of one device in a run with time limits (--connect-timeout,
// --timeout, --deadline): a record on the thread that works on the device,
// consulted right before every library call that may talk to it. The
// budget's end (the earlier of the device's and the run's) is the library's
// end for the thread's exchanges while the budget lives, so that no exchange
// of the device runs past it, however many one library call makes and on
// whichever road. Each call also gets the connect limit (or less, when less
// is left) and what is left as its total limit; when nothing is left the
// call is not made and the timeout Failure is thrown instead, so a device
// that never answers costs its --timeout and never the run's.
//
// Threads without a budget (a single-device run without the options) keep
// the library's own limits: BeforeDeviceCall then does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "failure.h"

namespace kivo::cli {

using Clock = std::chrono::steady_clock;

struct TimeLimits {
  std::optional<uint32_t> connectMs;       // --connect-timeout
  std::optional<uint32_t> deviceMs;        // --timeout, per device
  std::optional<Clock::time_point> runEnd; // --deadline, for the whole run
  bool Any() const { return connectMs || deviceMs || runEnd; }
};

// Installs limits on the calling thread for its life; the device's --timeout
// starts now (one budget spans a device's retries too). The thread's
// transport end is the budget's from now on, and the one before it (the
// enclosing budget's, or none) again when it goes.
class DeviceBudget {
 public:
  explicit DeviceBudget(const TimeLimits& limits);
  ~DeviceBudget();
  DeviceBudget(const DeviceBudget&) = delete;
  DeviceBudget& operator=(const DeviceBudget&) = delete;

  // Milliseconds left of the device's time and the run's (whichever ends
  // first), rounded up so that a limit set from it never ends before the
  // budget does; nullopt without either limit.
  std::optional<int64_t> LeftMs() const;
  // Which of the two ends first: "device" or "deadline".
  const char* Binding() const;
  const TimeLimits& limits() const { return limits_; }
  // Library calls let through so far (a sequence that made none asked the
  // device nothing).
  uint32_t calls() const { return calls_; }

 private:
  TimeLimits limits_;
  std::optional<Clock::time_point> deviceEnd_;
  DeviceBudget* previous_;
  uint32_t calls_ = 0;
  friend void BeforeDeviceCall();
};

// Sets the calling thread's transport limits from its budget, or throws the
// timeout Failure (exit 5, timeout "device" or "deadline") when nothing is
// left. Call right before each library call that may talk to the device.
void BeforeDeviceCall();

// As BeforeDeviceCall for a call that ends something (unregistering), which
// must still be made so the library lets go of the session: never throws;
// when nothing is left it sets the shortest limits, and the call fails at
// once (the device ends an idle registration itself).
void BeforeClosingCall() noexcept;

// The shortest limits on the calling thread: for the main thread of a fleet
// run before the library stops, which unregisters what is left over on it.
void ShortestTransportLimits() noexcept;

// What ended a failed call, in the words of the records: the library's
// "connect", "total" or "idle", told as "device" or "deadline" when the
// limit it hit was what was left of the budget rather than the connect
// limit. Returns libraryTimeout unchanged on a thread without a budget.
std::string TimeoutCause(const std::string& libraryTimeout);

// A failed call's Failure as the records tell it: its timeout in the words
// of TimeoutCause, and a local channel failure (4101) once the budget is
// spent as the budget's timeout (exit 5, "device" or "deadline"). The
// library's local channel ends at the budget's end too, but says only that
// nothing answered.
Failure WithTimeoutCause(const Failure& failure);

// The budget of the calling thread, or null.
const DeviceBudget* CurrentBudget();

// Seconds as given on the command line ("10", "2.5", "0.25") in
// milliseconds, at least 1; throws InvalidArgument naming option.
uint32_t ParseSecondsOption(const std::string& option, const std::string& text);

}  // namespace kivo::cli
