// Wall clock in whole seconds since 1970-01-01 UTC, truncated to 32 bits, as
// the session's idle timeout counts it. Tests may replace the source.
#pragma once

#include <cstdint>

namespace kivo::platform {

uint32_t NowSeconds();

// Replaces the clock for the whole process; nullptr restores the real one.
using ClockSource = uint32_t (*)();
void SetClockForTesting(ClockSource source);

}  // namespace kivo::platform
