// Faults the emulator injects on purpose, so that every failure path of a
// client can be driven through a real server. A test queues faults; each
// applies to the next request that matches it (optionally only a given
// command) and is then used up. Device-level faults are applied by the
// device, road-level ones by the road that carries the request.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace kivo::device {

enum class FaultKind {
  // Device level.
  kStatus,           // answer with status `value` (the command is not executed)
  kBrokenDigest,     // flip a bit of the response digest
  kWrongSequence,    // echo sequence number + 1
  kWrongSize,        // append `value` extra bytes (status 0, size then wrong)
  kShortRead,        // block reads return at most `value` bytes
  // Road level.
  kDelay,            // wait `value` milliseconds before answering
  kDropConnection,   // close the connection without answering
  kHttpStatus,       // answer with HTTP status `value` (401, 403, 500...)
  kSoapFault,        // answer with a SOAP fault
  kSoapStatus,       // answer with ExecuteStorageOperation Status `value`
};

constexpr uint32_t kAnyCommand = 0xFFFFFFFF;
// Command index of the code-versions query, which has a request code but no
// place in the CommandTable: faults and log entries name it with this number.
constexpr uint32_t kCodeVersionsIndex = 31;

struct Fault {
  FaultKind kind = FaultKind::kStatus;
  uint32_t value = 0;
  uint32_t commandIndex = kAnyCommand;  // only requests of this command match
  uint32_t count = 1;                   // how many matching requests it hits
};

class FaultPlan {
 public:
  void Add(const Fault& fault);
  void Clear();
  // Takes (uses up one hit of) the first queued fault of one of the given
  // level that matches commandIndex; nullopt when none.
  std::optional<Fault> TakeDeviceFault(uint32_t commandIndex);
  std::optional<Fault> TakeRoadFault(uint32_t commandIndex);
  // As TakeDeviceFault, but passes over (and leaves queued) the faults for
  // which applies answers false, such as a broken digest for a response that
  // carries none.
  std::optional<Fault> TakeDeviceFaultIf(uint32_t commandIndex, const std::function<bool(const Fault&)>& applies);
  bool Empty() const;

 private:
  std::optional<Fault> Take(uint32_t commandIndex, bool deviceLevel,
                            const std::function<bool(const Fault&)>& applies = nullptr);
  mutable std::mutex lock_;
  std::deque<Fault> faults_;
};

bool IsDeviceLevel(FaultKind kind);

}  // namespace kivo::device
