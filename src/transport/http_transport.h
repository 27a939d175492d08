// The library's HTTP transport as a gSOAP plug-in: the runtime composes and
// parses the SOAP envelope, and the plug-in's hooks carry it over libcurl
// (HTTPS with the system's certificate handling, authentication answered by
// the transport, client certificates from the user's store).
//
// Registered as kHttpTransportId in every thread's SOAP context; a context
// holding it cannot be copied. The hooks: open (checks the endpoint URL),
// post-header (collects the runtime's header lines and takes the HTTP
// credentials out of the context so that the runtime never writes an
// Authorization header itself), send (collects the body and, once it is
// complete, runs the HTTP exchange), receive (hands the buffered response
// body to the runtime), close, and a header-parse hook that tells the runtime
// there are no HTTP headers in what receive returns (libcurl read them).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/result.h"
#include "stdsoap2.h"
#include "transport/exchange_detail.h"

namespace kivo::transport {

// The plug-in's name in every thread's SOAP context. The name is a fixed
// identifier of this transport, named after the HTTP service of the platform
// the library first ran on, and is kept exactly as it stands; everywhere
// else this is simply the HTTP transport.
constexpr char kHttpTransportId[] = "winhttp-5.1";

// The plug-in creation function for soap_register_plugin_arg (its argument
// is not used). Returns SOAP_OK, or the runtime error carrying
// kTransportOutOfMemory when the transport's state or libcurl handle cannot
// be set up.
int RegisterHttpTransport(struct soap* soap, struct soap_plugin* plugin, void* arg);

// Setters the SOAP transaction uses before each call. They do nothing on a
// context without the transport. Strings are copied; null means "none".
//
// The target URL of the transaction, set after the options: whether it names
// this machine is worked out only where it matters (a certificate from the
// store is held, or has to be chosen in a handshake), with the same answer
// IsLocalTarget gives at the start of the transaction.
void SetTransportTarget(struct soap* soap, const char* url);
void SetTransportUseKerberos(struct soap* soap, uint32_t useKerberos);
void SetTransportClientCertificate(struct soap* soap, const char* path);
void SetTransportClientCertificateName(struct soap* soap, const char* name);

// The largest connect or total limit: what libcurl takes in seconds' form
// (2147483 s), so that the seconds and the milliseconds calls refuse alike.
constexpr uint64_t kMaxTransportLimitMs = 2147483647;

// The caller's connect and total limits for this context, in milliseconds
// (0: the default for that one), applied to the libcurl handle at once.
// kSuccess, or kInvalidParameter on a context without the transport, for a
// value above kMaxTransportLimitMs or when libcurl refuses one; nothing is
// changed then.
ResultCode ApplyTransportTimeouts(struct soap* soap, uint64_t connectMs, uint64_t totalMs);

// The caller's end for the context's exchanges, msFromNow from now on the
// steady clock (0: none). kSuccess, or kInvalidParameter on a context without
// the transport or for a value above kMaxTransportLimitMs; nothing is
// changed then.
ResultCode ApplyTransportEnd(struct soap* soap, uint64_t msFromNow);

// The caller's limits of a context, as the local channel applies them too.
struct CallerLimits {
  long connectMs = 0;  // 0: the road's own
  long totalMs = 0;    // 0: the road's own
  std::optional<std::chrono::steady_clock::time_point> end;
};
// All unset on a context without the transport.
CallerLimits TransportCallerLimits(struct soap* soap);

// The context's CA bundle for server verification, in place of
// KIVOLIB_CA_FILE; null or "" gives it back to KIVOLIB_CA_FILE or the system
// store. Copied; read by the next exchange. Throws std::bad_alloc (nothing
// is changed then).
void SetTransportCaFile(struct soap* soap, const char* path);

// What the exchange of the context's current (or latest) transaction showed;
// all zero when its request was never sent.
void GetTransportDetail(struct soap* soap, ExchangeDetail* detail);

// Whether the first occurrence of ".asmx" in url ends at its end: such
// endpoints authenticate with Basic, all others with Digest.
bool IsAsmxUrl(const char* url);

// True when the context holds the transport.
bool HasHttpTransport(struct soap* soap);

// The byte of the response that the transport's receive hook hands to the
// runtime first, while the exchange is complete and none of it was read;
// else -1.
int TransportFirstResponseByte(struct soap* soap);

}  // namespace kivo::transport
