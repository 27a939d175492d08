// The network error values of a failed remote transaction, as
// KIVOLIB_GetLastNetworkError reports them next to result 4103.
//
//   2            the service answered ExecuteStorageOperation with a non-zero
//                Status
//   15           memory ran out in the HTTP transport
//   22           the HTTP exchange failed: no connection, a TLS failure (the
//                server's certificate included), a timeout, an HTTP status
//                other than 200, 401 after the third attempt, no acceptable
//                authentication scheme, Basic offered to an endpoint not
//                ending in ".asmx", an oversized response body
//   23           HTTP status 403, or the server asked for a client certificate
//                and none could be offered, or it refused the one offered
//   0x10000 + c  the request could not be opened: c is the libcurl CURLcode
//                of the cause (1 unsupported scheme, 3 malformed URL, 27 out of
//                memory, ...); curl_easy_strerror(c) names it
//   0xFFFFFFFF   the runtime's end of input: the response ended before an
//                envelope (an empty body), or the URL had no host to open
//   other        the SOAP runtime's own error code for a response it could not
//                read (malformed XML, a SOAP fault, a body that is not base64)
#pragma once

#include <cstdint>

namespace kivo::transport {

constexpr uint32_t kNetworkStatusNotZero = 2;
constexpr int kTransportOutOfMemory = 15;
constexpr int kTransportHttpFailure = 22;
constexpr int kTransportCertificateFailure = 23;
// The runtime's code for a refused copy of a context that holds the transport.
constexpr int kTransportCopyRefused = 11;

constexpr uint32_t kOpenFailureBase = 0x10000;

constexpr uint32_t OpenFailure(int curlCode) { return kOpenFailureBase + static_cast<uint32_t>(curlCode); }
constexpr bool IsOpenFailure(uint32_t value) { return value > kOpenFailureBase && value < kOpenFailureBase + 0x1000; }
constexpr int CurlCodeOf(uint32_t openFailure) { return static_cast<int>(openFailure - kOpenFailureBase); }

}  // namespace kivo::transport
