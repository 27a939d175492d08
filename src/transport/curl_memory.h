// libcurl's memory, process-wide: every block libcurl frees or moves is
// overwritten first, so that a password or an Authorization header it once
// held does not linger in the heap. Installed by the first thread context,
// before any other libcurl call of the library.
#pragma once

namespace kivo::transport {

// Initialises libcurl once with the wiping allocation functions. True when
// libcurl is usable. When the application initialised libcurl before the
// library did, libcurl keeps its own functions (libcurl allows one set per
// process); WipingAllocatorInstalled() then answers false.
bool EnsureCurlInitialized();
bool WipingAllocatorInstalled();

}  // namespace kivo::transport
