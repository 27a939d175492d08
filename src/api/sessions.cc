// Session queries that need no exchange.
#include "api/boundary.h"
#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/session.h"

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetCurrentApplicationHandle(ApplicationHandle handle,
                                                                    uint32_t* applicationId) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    if (!protocol::IsValidSession(handle) || applicationId == nullptr) return kInvalidParameter;
    *applicationId = protocol::FromHandle(handle)->ApplicationId;
    return kSuccess;
  });
}
