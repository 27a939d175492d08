// Result codes as the library's C++ code passes them around: the public
// KIVOLIB_STATUS_ numbers under one internal name, so every layer speaks the
// same 32-bit value that finally crosses the C interface unchanged.
#pragma once

#include <cstdint>

#include "kivolib.h"

namespace kivo {

using ResultCode = uint32_t;

constexpr ResultCode kSuccess = KIVOLIB_STATUS_SUCCESS;
constexpr ResultCode kAuthenticationFailed = KIVOLIB_STATUS_AUTHENTICATION_FAILED;
constexpr ResultCode kUnsupportedApiVersion = KIVOLIB_STATUS_UNSUPPORTED_API_VERSION;
constexpr ResultCode kGeneralFailure = KIVOLIB_STATUS_GENERAL_FAILURE;
constexpr ResultCode kNotInitialized = KIVOLIB_STATUS_NOT_INITIALIZED;
constexpr ResultCode kVersionMismatch = KIVOLIB_STATUS_VERSION_MISMATCH;
constexpr ResultCode kInvalidParameter = KIVOLIB_STATUS_INVALID_PARAMETER;
constexpr ResultCode kInternalError = KIVOLIB_STATUS_INTERNAL_ERROR;
constexpr ResultCode kLocalTransportFailed = KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED;
constexpr ResultCode kSessionTimedOut = KIVOLIB_STATUS_SESSION_TIMED_OUT;
constexpr ResultCode kNetworkFailure = KIVOLIB_STATUS_NETWORK_FAILURE;
constexpr ResultCode kBufferTooSmall = KIVOLIB_STATUS_BUFFER_TOO_SMALL;
constexpr ResultCode kThreadNotInitialized = KIVOLIB_STATUS_THREAD_NOT_INITIALIZED;
constexpr ResultCode kNoTarget = KIVOLIB_STATUS_NO_TARGET;

}  // namespace kivo
