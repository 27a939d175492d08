// What the library must know about a target before it talks to it: which
// storage protocol version the device speaks, and whether a URL that names
// this machine is better served through the local channel (the local device
// in legacy mode) than through its network service.
#pragma once

#include <cstdint>
#include <string>

#include "kivolib.h"
#include "platform/result.h"
#include "base/bytes.h"
#include "transport/dispatcher.h"

namespace kivo::api {

// Credential combinations a remote target accepts: without options, or with
// useKerberos 0, both user name and password; with useKerberos 1 neither;
// any other useKerberos value anything.
bool CheckCredentials(const char16_t* userName, const char16_t* password, const TransportOptions* options);

// The version query's and registration's port check. True when a ':'
// follows the first "://", not directly, and, where transport::ParseUrl can
// read the URL, that URL names a port. A URL it cannot read is left for the
// road to refuse, as a network failure.
bool HasExplicitPort(const char* url);

// Checks a code-versions reply: at most 50 entries, each Description at most
// 20 characters and each Version NUL-terminated exactly at its length, and
// everything inside the reply. kSuccess or kGeneralFailure.
ResultCode ValidateCodeVersions(base::ByteView reply);

// One device-information exchange (the header alone out; status at 12 and
// the answer back): sends the request code's message, then checks the reply
// with CheckDeviceInfoReply. On 0 *outcome holds the reply.
ResultCode DeviceInfoExchange(uint32_t requestCode, uint32_t responseCode, const transport::TransactionRequest& target,
                              transport::TransactionOutcome* outcome);

// Asks the local device for its code versions and decides LegacyMode from
// them (later entries win; kGeneralFailure when no entry decides).
ResultCode QueryLegacyMode(uint32_t* legacyMode);

// Whether a URL names this machine (transport::IsLocalTarget), asked of the
// system once for all the checks of one API call: a registration decides its
// target and then queries the device's version, both for the same URL, and
// each answer costs a resolution and two netlink dumps of the interfaces.
// Nothing outlives the call that holds it, so an address that comes or goes
// counts from the next call on.
class TargetLocality {
 public:
  // The answer for url, worked out on the first question and again only for
  // a different URL.
  bool IsLocal(const char* url);

 private:
  std::string url_;
  bool known_ = false;
  bool local_ = false;
};

// For a URL naming this machine (and not an .asmx endpoint), asks the local
// device whether it is in legacy mode; if so sets *url to null (use the local
// channel). Any other URL stays as it is.
ResultCode ResolveTarget(const char** url, TargetLocality& locality);

// The device's storage protocol version; version untouched on failure.
// credentialsWellFormed is false when a UTF-8 caller's user name or password
// did not convert: refused (kInvalidParameter) where the credentials are
// checked, for the local device too. locality: the caller's, when it has
// already asked about this URL; else the query asks for itself.
ResultCode QueryApiVersion(ApiVersion* version, const char16_t* userName, const char16_t* password, const char* url,
                           const TransportOptions* options, bool credentialsWellFormed,
                           TargetLocality* locality = nullptr);

}  // namespace kivo::api
