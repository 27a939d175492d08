// The network error values of a failed remote transaction, as
// KIVOLIB_GetLastNetworkError reports them next to kNetworkFailure. Inside
// the transport a failure is a ResultCode; these values are what the HTTP
// transport hands the SOAP runtime as its error, and the runtime's error is
// what the transaction reports.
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
constexpr uint32_t kTransportOutOfMemory = 15;
constexpr uint32_t kTransportHttpFailure = 22;
constexpr uint32_t kTransportCertificateFailure = 23;

constexpr uint32_t kOpenFailureBase = 0x10000;

// The network error of a request that could not be opened, from the libcurl
// code of its cause.
constexpr uint32_t OpenFailure(int curlCode) { return kOpenFailureBase + static_cast<uint32_t>(curlCode); }

}  // namespace kivo::transport
