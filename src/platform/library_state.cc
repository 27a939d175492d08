#include "platform/library_state.h"

namespace kivo::platform {

std::atomic<bool> LibraryInitialized{false};
std::atomic<bool> LocksReady{false};

std::mutex& SessionListLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& ThreadContextLock() {
  static std::mutex lock;
  return lock;
}

void CreateLocks() {
  // Touch both so their construction happens here, on the starting thread.
  (void)SessionListLock();
  (void)ThreadContextLock();
  LocksReady.store(true);
}

void DestroyLocks() { LocksReady.store(false); }

}  // namespace kivo::platform
