// The trace hook: an application (the kivo tool's --trace) may watch every
// exchange with a device. Off by default; when off, an exchange pays one
// relaxed atomic load for it.
#pragma once

#include "kivolib.h"

namespace kivo::platform {

void SetTraceHook(KIVOLIB_TraceHook hook, void* context);

// True when a hook is installed (so callers can skip measuring time).
bool TraceEnabled();

// Hands the record to the installed hook, if any.
void EmitTrace(const KIVOLIB_TraceRecord& record);

}  // namespace kivo::platform
