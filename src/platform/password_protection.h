// Protection of a session's password, bound to the user running the process:
// the library keeps only the protected form, and the clear form exists only
// for the one transaction that needs it.
//
// Ownership: buffers returned by ProtectPassword and UnprotectPassword belong
// to the caller, who releases each exactly once with ReleaseProtectedBuffer
// (which wipes it first). Both functions run on any thread.
#pragma once

#include <cstdint>

namespace kivo::platform {

// Protects size bytes at password (UTF-16 with its terminator). A null
// password or a size of 0: *blob null, result 0. On success *blob and *size
// describe the protected form, result 0. When the platform refuses, result 1
// and neither output is written.
uint32_t ProtectPassword(const char16_t* password, uint32_t* size, uint8_t** blob);

// Opens a protected form. A null blob or a size of 0: *clear null, result 0.
// On success *clear is the password with its terminator and *size its size in
// bytes, result 0. On refusal *clear null, result 1.
uint32_t UnprotectPassword(const uint8_t* blob, uint32_t* size, char16_t** clear);

// Wipes and frees a buffer from either function; null is ignored.
void ReleaseProtectedBuffer(void* buffer);

}  // namespace kivo::platform
