#include "device/faults.h"

namespace kivo::device {

bool IsDeviceLevel(FaultKind kind) {
  switch (kind) {
    case FaultKind::kStatus:
    case FaultKind::kBrokenDigest:
    case FaultKind::kWrongSequence:
    case FaultKind::kWrongSize:
    case FaultKind::kShortRead:
      return true;
    default:
      return false;
  }
}

void FaultPlan::Add(const Fault& fault) {
  if (fault.count == 0) return;
  std::lock_guard<std::mutex> lock(lock_);
  faults_.push_back(fault);
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  faults_.clear();
}

bool FaultPlan::Empty() const {
  std::lock_guard<std::mutex> lock(lock_);
  return faults_.empty();
}

std::optional<Fault> FaultPlan::Take(uint32_t commandIndex, bool deviceLevel,
                                     const std::function<bool(const Fault&)>& applies) {
  std::lock_guard<std::mutex> lock(lock_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (IsDeviceLevel(it->kind) != deviceLevel) continue;
    if (it->commandIndex != kAnyCommand && it->commandIndex != commandIndex) continue;
    if (applies && !applies(*it)) continue;
    Fault taken = *it;
    if (--it->count == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

std::optional<Fault> FaultPlan::TakeDeviceFault(uint32_t commandIndex) { return Take(commandIndex, true); }
std::optional<Fault> FaultPlan::TakeDeviceFaultIf(uint32_t commandIndex,
                                                  const std::function<bool(const Fault&)>& applies) {
  return Take(commandIndex, true, applies);
}
std::optional<Fault> FaultPlan::TakeRoadFault(uint32_t commandIndex) { return Take(commandIndex, false); }

}  // namespace kivo::device
