// Integrated logon: the Negotiate (SPNEGO) token for the logged-on user's
// Kerberos credentials, made with GSS-API. libcurl's own Negotiate support
// names the service "HTTP@host", and the device's service principal carries
// the port ("HTTP/host:port"), so the transport makes the token itself.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace kivo::transport {

// The service principal name for a target: "HTTP/host:port", the port always
// included (the device's principals carry it).
std::string ServicePrincipalName(const std::string& host, int port);

// The Authorization value "Negotiate <base64 token>" for the principal from
// the user's credential cache. kSuccess; kAuthenticationFailed (with a short
// reason in *why, never a secret) when there are no usable credentials or the
// principal is unknown; kInternalError when the token cannot be encoded.
ResultCode NegotiateAuthorization(const std::string& principal, std::string* value, std::string* why);

// The texts GSS-API gives for a status code of type GSS_C_GSS_CODE or
// GSS_C_MECH_CODE, joined by "; ". For failure reasons; never a secret.
std::string GssStatusText(uint32_t status, int type);

}  // namespace kivo::transport
