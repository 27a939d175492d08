#include "platform/library_state.h"

namespace kivo::platform {

std::atomic<bool> LibraryInitialized{false};
std::atomic<bool> LocksReady{false};

// The mutexes are constant-initialized statics, usable from the start of the
// process; what starts and ends is the permission to use them.
void CreateLocks() { LocksReady.store(true); }

void DestroyLocks() { LocksReady.store(false); }

}  // namespace kivo::platform
