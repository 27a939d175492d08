// Whether the calling thread has been prepared for transport use.
//
// A thread counts as prepared from its KIVOLIB_InitializeCOMinThread to its
// KIVOLIB_UninitializeCOMinThread. Both transports and the host-identity query
// ask ProbeThread first, the way a thread's apartment would be probed on a
// platform with one; the flag lives here so that every layer can ask.
#pragma once

#include "platform/result.h"

namespace kivo::platform {

bool IsThreadPrepared();
void SetThreadPrepared(bool prepared);

// kSuccess when the calling thread is prepared, else kThreadNotInitialized.
inline ResultCode ProbeThread() { return IsThreadPrepared() ? kSuccess : kThreadNotInitialized; }

}  // namespace kivo::platform
