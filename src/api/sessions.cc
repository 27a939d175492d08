// Session queries that need no exchange.
#include "api/boundary.h"
#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/session.h"
#include "protocol/session_list.h"

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetCurrentApplicationHandle(ApplicationHandle handle,
                                                                    uint32_t* applicationId) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    if (applicationId == nullptr) return kInvalidParameter;
    // Under the list lock only: no exchange on this or any session delays it.
    return protocol::ReadApplicationId(handle, applicationId) ? kSuccess : kInvalidParameter;
  });
}
