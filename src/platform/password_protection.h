// Protection of a session's password, bound to the user running the process:
// the library keeps only the protected form, and the clear form exists only
// for the one transaction that needs it.
//
// Ownership: buffers returned by ProtectPassword and UnprotectPassword belong
// to the caller, who releases each exactly once with ReleaseProtectedBuffer
// (which wipes it first). Both functions run on any thread.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace kivo::platform {

// Protects size bytes at password (UTF-16 with its terminator). A null
// password or a size of 0: *blob null, kSuccess. On success *blob and *size
// describe the protected form, kSuccess. kInvalidParameter for a null blob or
// a password too long to protect; kInternalError when the platform refuses.
// On failure neither output is written.
ResultCode ProtectPassword(const char16_t* password, uint32_t* size, uint8_t** blob);

// Opens a protected form. A null blob or a size of 0: *clear null, kSuccess.
// On success *clear is the password with its terminator and *size its size in
// bytes, kSuccess. kInvalidParameter for a null clear or a blob that is not a
// protected form; kInternalError when it no longer opens (released) or memory
// runs out. On failure *clear is null (when clear is not).
ResultCode UnprotectPassword(const uint8_t* blob, uint32_t* size, char16_t** clear);

// Wipes and frees a buffer from either function; null is ignored.
void ReleaseProtectedBuffer(void* buffer);

}  // namespace kivo::platform
