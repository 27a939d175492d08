// Device queries that need no session: protocol version and host identity.
#include "api/boundary.h"
#include "api/target.h"
#include "kivolib.h"
#include "platform/host_identity.h"
#include "platform/library_state.h"

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAPIVersion(const KIVOLIB_CHAR16* userName, const KIVOLIB_CHAR16* password,
                                                      const char* url, ApiVersion* version) {
  return api::Guard([&]() -> ResultCode { return api::QueryApiVersion(version, userName, password, url, nullptr); });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionEx(ApiVersion* version, const KIVOLIB_CHAR16* userName,
                                                        const KIVOLIB_CHAR16* password, const char* url,
                                                        const TransportOptions* options) {
  return api::Guard([&]() -> ResultCode {
    if (url == nullptr) return kNoTarget;
    return api::QueryApiVersion(version, userName, password, url, options);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetHostUUID(uint8_t* out) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    if (out == nullptr) return kInvalidParameter;
    return platform::GetHostUuid(out);
  });
}
