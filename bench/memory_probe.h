// Memory per registered session: the growth of this process's heap and
// resident set while it registers a number of HTTP sessions, divided by that
// number.
//
// The emulator runs in a child process for this, so that only the library's
// memory is counted, not the device's record of each registration. The child
// is forked, so call this before the process starts any thread.
#pragma once

#include <cstddef>

namespace kivo::bench {

struct MemoryFigures {
  size_t sessions = 0;
  double heapBytesPerSession = 0;      // malloc'd bytes in use (mallinfo2)
  double residentBytesPerSession = 0;  // resident set (page granular)
  double registrationMicros = 0;       // median time of one registration
};

MemoryFigures MeasureSessionMemory(size_t sessions);

}  // namespace kivo::bench
