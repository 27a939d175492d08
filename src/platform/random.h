// Unpredictable bytes for nonces, tags and process keys, straight from the
// kernel's generator. OpenSSL's own generator would do as well, but setting
// it up (fetching and seeding its DRBG) costs about as much as a whole
// request on loopback, once per process: a one-shot kivo run paid it for
// twelve bytes of client nonce.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace kivo::platform {

// Fills out with n random bytes: kSuccess, or kInternalError when the
// kernel gives none (the bytes are then unspecified and must not be used).
ResultCode FillRandom(uint8_t* out, size_t n) noexcept;

}  // namespace kivo::platform
