// Device queries that need no session: protocol version and host identity.
#include "api/boundary.h"
#include "api/target.h"
#include "api/utf8_text.h"
#include "kivolib.h"
#include "platform/host_identity.h"
#include "platform/library_state.h"

using namespace kivo;

namespace {

// The Ex query: a URL is required, before anything else is looked at.
ResultCode QueryApiVersionEx(ApiVersion* version, const char16_t* userName, const char16_t* password, const char* url,
                             const TransportOptions* options, bool credentialsWellFormed) {
  if (url == nullptr) return kNoTarget;
  return api::QueryApiVersion(version, userName, password, url, options, credentialsWellFormed);
}

}  // namespace

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAPIVersion(const KIVOLIB_CHAR16* userName, const KIVOLIB_CHAR16* password,
                                                      const char* url, ApiVersion* version) {
  return api::Guard(
      [&]() -> ResultCode { return api::QueryApiVersion(version, userName, password, url, nullptr, true); });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionUtf8(const char* userName, const char* password, const char* url,
                                                          ApiVersion* version) {
  return api::Guard([&]() -> ResultCode {
    const api::Utf8Input user(userName);
    const api::Utf8Input secret(password);
    return api::QueryApiVersion(version, user.Terminated(), secret.Terminated(), url, nullptr,
                                user.WellFormed() && secret.WellFormed());
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionEx(ApiVersion* version, const KIVOLIB_CHAR16* userName,
                                                        const KIVOLIB_CHAR16* password, const char* url,
                                                        const TransportOptions* options) {
  return api::Guard([&]() -> ResultCode { return QueryApiVersionEx(version, userName, password, url, options, true); });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAPIVersionExUtf8(ApiVersion* version, const char* userName,
                                                            const char* password, const char* url,
                                                            const TransportOptions* options) {
  return api::Guard([&]() -> ResultCode {
    const api::Utf8Input user(userName);
    const api::Utf8Input secret(password);
    return QueryApiVersionEx(version, user.Terminated(), secret.Terminated(), url, options,
                             user.WellFormed() && secret.WellFormed());
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetHostUUID(uint8_t* out) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    if (out == nullptr) return kInvalidParameter;
    return platform::GetHostUuid(out);
  });
}
