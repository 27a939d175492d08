// The HTTP exchange of one SOAP message over libcurl: the attempt loop that
// answers authentication challenges, offers client certificates and maps the
// outcome to the transport's result codes.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "transport/http_transport_state.h"

namespace kivo::transport {

// (Re)creates the state's libcurl handle with the options every request
// shares: HTTP/1.1 only, server certificates always verified against the
// system store or KIVOLIB_CA_FILE, the environment's proxy, the timeouts,
// the client-certificate callback. Dropping the old handle also drops its
// connections. kSuccess, or kInternalError when libcurl cannot give a handle
// or refuses one of the options.
ResultCode ResetCurlHandle(HttpTransportState& state);

// Releases the state's libcurl handles and so its connections.
void ReleaseCurlHandles(HttpTransportState& state);

// Sets the handle's connect, idle and total limits from the state: the
// caller's connect and total limits where set, else the SOAP context's connect
// timeout and, for the total, connect + receive + send; a transfer in which
// nothing moves for the receive (or send) timeout fails either way.
// kSuccess, or kInvalidParameter when there is no handle or libcurl refuses
// one of the values.
ResultCode ApplyTimeouts(HttpTransportState& state);

// Whether the current transaction's target names this machine (1) or not
// (0), by IsLocalTarget on its URL: worked out at the first question in a
// transaction and kept for the rest of it.
uint32_t LocalTargetAnswer(HttpTransportState& state);

// Which limit ended a transfer that timed out before its connection (and
// TLS handshake) was made, given the attempt's connect limit (0: libcurl's
// default) and total limit (0: none), in milliseconds: the smaller of the
// two.
TimeoutKind ConnectPhaseTimeout(long connectMs, long totalMs);

// Posts the collected body to state.url, at most three attempts, each within
// the limits cut to what is left before the caller's end; an attempt that
// would start after the end fails as a total timeout, unsent. kSuccess
// (the response body is in state.response), or kNetworkFailure with
// *networkError kTransportOutOfMemory, kTransportHttpFailure or
// kTransportCertificateFailure (403 or a client-certificate failure). Leaves
// what the attempts showed in state.detail (all but its networkError).
ResultCode RunExchange(HttpTransportState& state, uint32_t* networkError);

}  // namespace kivo::transport
