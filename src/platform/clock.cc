#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace kivo::platform {

namespace {
std::atomic<ClockSource> gSource{nullptr};
}

uint32_t NowSeconds() {
  ClockSource source = gSource.load(std::memory_order_relaxed);
  if (source != nullptr) return source();
  return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
}

void SetClockForTesting(ClockSource source) { gSource.store(source); }

}  // namespace kivo::platform
