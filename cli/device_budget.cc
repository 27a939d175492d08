// The per-thread time budget of the device a thread works on.
#include "device_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "failure.h"
#include "kivolib.h"

namespace kivo::cli {
namespace {

thread_local DeviceBudget* tBudget = nullptr;
// Whether the last call's connect limit was cut to what was left of the
// budget (so a connect timeout then means the budget ran out).
thread_local bool tConnectCut = false;

constexpr uint32_t kMostMs = 2147483647;  // the library's largest limit

// The library's limits for the calling thread's next exchanges, in ms; 0
// keeps the library's default for that one.
void SetTransportLimits(uint32_t connectMs, uint32_t totalMs) {
  KIVOLIB_SetTransportTimeoutsMs(std::min(connectMs, kMostMs), std::min(totalMs, kMostMs));
}

// The library's end for the calling thread's exchanges at the end of the
// budget (none: no end). One that has passed is set 1 ms ahead: 0 would
// remove it. A thread that is not prepared makes no exchange to bound.
void SetTransportEnd(const DeviceBudget* budget) {
  const std::optional<int64_t> left = budget != nullptr ? budget->LeftMs() : std::nullopt;
  const uint32_t ms = left ? static_cast<uint32_t>(std::clamp<int64_t>(*left, 1, kMostMs)) : 0;
  KIVOLIB_SetTransportDeadlineMs(ms);
}

Failure BudgetSpent(const char* binding) {
  const bool deadline = std::string(binding) == "deadline";
  Failure f(Exit::kNetwork, deadline ? "DEADLINE" : "DEVICE_TIMEOUT",
            deadline ? "the run's --deadline passed before the device was done"
                     : "the device's --timeout was spent before it was done");
  f.timeout = binding;
  return f;
}

}  // namespace

DeviceBudget::DeviceBudget(const TimeLimits& limits) : limits_(limits), previous_(tBudget) {
  if (limits_.deviceMs) deviceEnd_ = Clock::now() + std::chrono::milliseconds(*limits_.deviceMs);
  tBudget = this;
  tConnectCut = false;
  SetTransportEnd(this);
}

DeviceBudget::~DeviceBudget() {
  tBudget = previous_;
  SetTransportEnd(previous_);
}

std::optional<int64_t> DeviceBudget::LeftMs() const {
  std::optional<Clock::time_point> end = deviceEnd_;
  if (limits_.runEnd && (!end || *limits_.runEnd < *end)) end = limits_.runEnd;
  if (!end) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
}

const char* DeviceBudget::Binding() const {
  if (limits_.runEnd && (!deviceEnd_ || *limits_.runEnd <= *deviceEnd_)) return "deadline";
  return "device";
}

const DeviceBudget* CurrentBudget() { return tBudget; }

void BeforeDeviceCall() {
  DeviceBudget* b = tBudget;
  if (b == nullptr) return;
  const std::optional<int64_t> left = b->LeftMs();
  if (left && *left <= 0) throw BudgetSpent(b->Binding());
  const TimeLimits& l = b->limits();
  // Without a total limit the library's own stays (0 keeps it).
  uint32_t connect = l.connectMs.value_or(0);
  uint32_t total = 0;
  tConnectCut = false;
  if (left) {
    total = static_cast<uint32_t>(std::min<int64_t>(*left, UINT32_MAX));
    if (connect == 0 || total < connect) {
      connect = total;
      tConnectCut = true;
    }
  }
  SetTransportLimits(connect, total);
  ++b->calls_;
}

void BeforeClosingCall() noexcept {
  try {
    BeforeDeviceCall();
  } catch (...) {
    ShortestTransportLimits();
  }
}

void ShortestTransportLimits() noexcept { SetTransportLimits(1, 1); }

std::string TimeoutCause(const std::string& libraryTimeout) {
  const DeviceBudget* b = tBudget;
  if (b == nullptr || libraryTimeout.empty() || libraryTimeout == "idle") return libraryTimeout;
  if (libraryTimeout == "connect" && !tConnectCut) return libraryTimeout;
  if (!b->LeftMs()) return libraryTimeout;  // only a connect limit: the library's total limit fired
  return b->Binding();
}

Failure WithTimeoutCause(const Failure& failure) {
  Failure f = failure;
  f.timeout = TimeoutCause(failure.timeout);
  const DeviceBudget* b = tBudget;
  if (b == nullptr || !f.timeout.empty() || failure.code != KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED) return f;
  const std::optional<int64_t> left = b->LeftMs();
  if (!left || *left > 0) return f;
  // The local channel gives up at the transport's end, which is the
  // budget's, without a word of why: a failure once it has passed is the
  // budget's.
  const bool deadline = std::string(b->Binding()) == "deadline";
  Failure spent(Exit::kNetwork, failure.name,
                std::string(failure.what()) + "\n  " +
                    (deadline ? "The run's --deadline passed" : "The device's --timeout was spent") +
                    " before the local channel answered.");
  spent.code = failure.code;
  spent.timeout = b->Binding();
  return spent;
}

uint32_t ParseSecondsOption(const std::string& option, const std::string& text) {
  // Digits, an optional fraction; no sign, no exponent, no "inf".
  bool digits = false;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      digits = false;
      break;
    }
  }
  const double seconds = digits && text.size() <= 12 ? std::strtod(text.c_str(), nullptr) : -1;
  if (!(seconds > 0) || seconds > 86400.0 * 30) {
    throw InvalidArgument("--" + option + " " + text +
                          ": give a number of seconds greater than 0 (a fraction is allowed: 2.5), at most 30 days");
  }
  return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(seconds * 1000)));
}

}  // namespace kivo::cli
