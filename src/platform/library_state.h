// Process-wide state of the library: whether it is started, and the two
// library locks.
//
// LibraryInitialized and LocksReady are read without a lock by every export,
// so they are atomics. The two mutexes are static objects that live as long as
// the process: "creating" and "destroying" the locks is setting and clearing
// LocksReady, which keeps a thread that races with shut-down from touching a
// destroyed mutex.
#pragma once

#include <atomic>
#include <mutex>

namespace kivo::platform {

// Set by the first successful KIVOLIB_Initialize, cleared by
// KIVOLIB_Uninitialize.
extern std::atomic<bool> LibraryInitialized;

// Set once both locks are usable; the per-thread transport calls test this
// flag rather than LibraryInitialized.
extern std::atomic<bool> LocksReady;

// Guards the session list and registration's list update; never held across
// an exchange, the platform's services or a call into the application.
std::mutex& SessionListLock();

// Guards the per-thread transport context map; held only for lookups and
// updates, never across an exchange.
std::mutex& ThreadContextLock();

void CreateLocks();
void DestroyLocks();

}  // namespace kivo::platform
