// The library and handle checks of the C boundary.
#include "api/session_access.h"

#include "platform/library_state.h"

namespace kivo::api {

ResultCode CheckSession(ApplicationHandle handle) {
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  return protocol::IsValidSession(handle) ? kSuccess : kInvalidParameter;
}

ResultCode LookUpSession(ApplicationHandle handle, protocol::SessionHold* hold, protocol::ApplicationSession** session) {
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  protocol::ApplicationSession* live = hold->Acquire(handle);
  if (live == nullptr) return kInvalidParameter;
  *session = live;
  return kSuccess;
}

}  // namespace kivo::api
