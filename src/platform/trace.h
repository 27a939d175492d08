// The trace hook: an application (the kivo tool's --trace) may watch every
// exchange with a device. Off by default; when off, an exchange pays one
// relaxed atomic load for it.
//
// The hook is application code and may call the library back, so it never
// runs while the calling thread holds a library lock: a thread that takes one
// opens a TraceDeferral first, and the records of the exchanges it makes
// meanwhile reach the hook once the lock is released.
#pragma once

#include "kivolib.h"

namespace kivo::platform {

void SetTraceHook(KIVOLIB_TraceHook hook, void* context);

// True when a hook is installed (so callers can skip measuring time).
bool TraceEnabled();

// Hands the record to the installed hook, if any: now, or, inside a
// TraceDeferral on this thread, when the outermost one ends.
void EmitTrace(const KIVOLIB_TraceRecord& record);

// While one lives on a thread, that thread's trace records are kept; the
// outermost one hands them to the hook, in order, when it is destroyed.
// Declare it before the lock guard it covers, so it outlives the lock.
class TraceDeferral {
 public:
  TraceDeferral();
  ~TraceDeferral();
  TraceDeferral(const TraceDeferral&) = delete;
  TraceDeferral& operator=(const TraceDeferral&) = delete;
};

}  // namespace kivo::platform
