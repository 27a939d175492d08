// Whether the calling thread has been prepared for transport use.
//
// A thread counts as prepared from its preparation export to its release
// export (src/api/threads.cc). Both transports and the host-identity query
// ask ProbeThread first, so an unprepared thread fails the same way whichever
// service it reaches; the flag lives here so that every layer can ask.
#pragma once

#include "platform/result.h"

namespace kivo::platform {

bool IsThreadPrepared();
void SetThreadPrepared(bool prepared);

// kSuccess when the calling thread is prepared, else kThreadNotInitialized.
inline ResultCode ProbeThread() { return IsThreadPrepared() ? kSuccess : kThreadNotInitialized; }

}  // namespace kivo::platform
