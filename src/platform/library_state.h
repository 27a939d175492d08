// Process-wide state of the library: whether it is started, and whether its
// locks may be used.
//
// LibraryInitialized and LocksReady are read without a lock by every export,
// so they are atomics. The locks themselves live beside what they guard (the
// session list in protocol/session_list.h, the per-thread transport contexts
// in transport/thread_context.cc) as static objects that last as long as the
// process: "creating" and "destroying" the locks is setting and clearing
// LocksReady, which keeps a thread that races with shut-down from touching a
// destroyed mutex.
#pragma once

#include <atomic>

namespace kivo::platform {

// Set by the first successful KIVOLIB_Initialize, cleared by
// KIVOLIB_Uninitialize.
extern std::atomic<bool> LibraryInitialized;

// Set once the library's locks are usable; the per-thread transport calls
// test this flag rather than LibraryInitialized.
extern std::atomic<bool> LocksReady;

void CreateLocks();
void DestroyLocks();

}  // namespace kivo::platform
