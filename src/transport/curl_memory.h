// libcurl's memory, process-wide: every block libcurl frees or moves is
// overwritten first, so that a password or an Authorization header it once
// held does not linger in the heap. Installed by the first thread context,
// before any other libcurl call of the library.
#pragma once

#include "platform/result.h"

namespace kivo::transport {

// Initialises libcurl once with the wiping allocation functions. kSuccess
// when libcurl is usable, else kInternalError. When the application initialised libcurl before the
// library did, libcurl keeps its own functions (libcurl allows one set per
// process); WipingAllocatorInstalled() then answers false.
ResultCode EnsureCurlInitialized();
bool WipingAllocatorInstalled();

}  // namespace kivo::transport
