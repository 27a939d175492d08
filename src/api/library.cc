// Library start, stop and liveness.
#include "api/boundary.h"
#include "api/unregister.h"
#include "kivolib.h"
#include "platform/host_identity.h"
#include "platform/library_state.h"
#include "protocol/session.h"
#include "protocol/session_list.h"

#include <mutex>

namespace {
constexpr uint32_t kMajor = 2;
constexpr uint32_t kMinor = 0;
constexpr uint32_t kRevision = 38;
}  // namespace

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_Initialize(uint32_t* major, uint32_t* minor, uint32_t* revision) {
  return api::Guard([&]() -> ResultCode {
    if (major == nullptr || minor == nullptr || revision == nullptr) return kInvalidParameter;
    const uint32_t wantMajor = *major;
    const uint32_t wantMinor = *minor;
    *major = kMajor;
    *minor = kMinor;
    *revision = kRevision;
    if (wantMajor != kMajor || wantMinor != kMinor) return kVersionMismatch;
    if (platform::LibraryInitialized.load()) return kSuccess;
    platform::LibraryInitialized.store(true);
    // Warm the host-identifier cache; a failure leaves it for the next
    // request of the identifier.
    uint8_t scratch[platform::kHostUuidSize];
    (void)platform::GetHostUuid(scratch);
    platform::CreateLocks();
    return kSuccess;
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_Uninitialize(void) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    // Each pass removes the head, so the list shrinks to nothing.
    for (;;) {
      ApplicationHandle head = nullptr;
      {
        std::lock_guard<std::mutex> lock(protocol::SessionListLock());
        head = protocol::ToHandle(protocol::SessionListHeadLocked());
      }
      if (head == nullptr) break;
      protocol::SessionHold hold;
      protocol::ApplicationSession* session = hold.Acquire(head);
      // Tell the device; whatever it answers, the record goes.
      if (session != nullptr && api::UnregisterSession(session) != kSuccess) protocol::RemoveSession(session);
    }
    platform::DestroyLocks();
    platform::LibraryInitialized.store(false);
    return kSuccess;
  });
}

extern "C" KIVOLIB_API int KIVOLIB_Test(void) { return 1; }
