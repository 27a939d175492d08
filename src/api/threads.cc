// The thread exports: preparing a thread for transport use, releasing it, and
// the network error detail of the latest remote transaction.
#include "api/boundary.h"
#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/session.h"
#include "transport/thread_context.h"

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_InitializeCOMinThread(void) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::InitializeThreadContext();
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_UninitializeCOMinThread(void) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::UninitializeThreadContext();
  });
}

extern "C" KIVOLIB_API void KIVOLIB_GetLastNetworkError(ApplicationHandle handle, uint32_t* error) {
  (void)api::Guard([&]() -> ResultCode {
    if (error == nullptr) return kSuccess;
    if (handle == nullptr) {
      *error = transport::LibraryLastNetworkError.load();
    } else if (protocol::SessionHold hold; protocol::ApplicationSession* session = hold.Acquire(handle)) {
      // Written by the session's exchanges, so read under its lock.
      *error = session->LastNetworkError;
    } else {
      // A handle that is not a live session is never read through: no error
      // is known for it.
      *error = 0;
    }
    return kSuccess;
  });
}
