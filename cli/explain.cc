// Result codes, device statuses and network errors in plain words, and the
// exit code each of them gives.
#include "explain.h"

#include <curl/curl.h>

#include "device_words.h"
#include "kivolib.h"

namespace kivo::cli {
namespace {

namespace st = emulator_status;

// The network error values of the transport (next to result 4103).
constexpr uint32_t kNetServiceStatus = 2;
constexpr uint32_t kNetOutOfMemory = 15;
constexpr uint32_t kNetHttpFailure = 22;
constexpr uint32_t kNetCertificateOrForbidden = 23;
constexpr uint32_t kNetOpenFailureBase = 0x10000;

Exit ExitForLibraryCode(uint32_t code) {
  switch (code) {
    case KIVOLIB_STATUS_SUCCESS:
      return Exit::kOk;
    case KIVOLIB_STATUS_AUTHENTICATION_FAILED:
      return Exit::kCredentials;
    case KIVOLIB_STATUS_UNSUPPORTED_API_VERSION:
      return Exit::kDeviceRefused;
    case KIVOLIB_STATUS_INVALID_PARAMETER:
      return Exit::kInvalidArgument;
    case KIVOLIB_STATUS_NETWORK_FAILURE:
      return Exit::kNetwork;
    case KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED:
    case KIVOLIB_STATUS_NO_TARGET:
      return Exit::kLocalChannel;
    default:
      return Exit::kInternal;
  }
}

// Device statuses by what the user can do about them.
Exit ExitForDeviceStatus(uint32_t code) {
  switch (code) {
    case st::kAuthenticationRefused:
    case st::kFingerprintMismatch:
    case st::kSequenceReplayed:
      return Exit::kCredentials;
    case st::kInvalidName:
    case st::kInvalidBlockSize:
    case st::kInvalidVisibility:
    case st::kOutOfRange:
    case st::kInvalidSelector:
    case st::kInvalidScope:
      return Exit::kInvalidArgument;
    case st::kUnknownApplication:
    case st::kUnknownBlock:
    case st::kUnknownGroup:
      return Exit::kNotFound;
    case st::kMalformedRequest:
    case st::kRequestTooLarge:
      return Exit::kInternal;
    default:
      return Exit::kDeviceRefused;
  }
}

// What to do about a device status, beyond what it means.
const char* DeviceStatusAdvice(uint32_t code) {
  switch (code) {
    case st::kMalformedRequest:
    case st::kRequestTooLarge:
      return "This is a fault of the library or the device; please report it.";
    case st::kAuthenticationRefused:
    case st::kSequenceReplayed:
      return "Run the command again: each kivo run registers afresh.";
    case st::kFingerprintMismatch:
      return "The host identifier or the application identity changed between key derivation and the request; "
             "run the command again.";
    case st::kInvalidName:
      return "Block names may have up to 32 UTF-8 bytes, group names 16, identity strings 64.";
    case st::kUnknownApplication:
      return "List the registered applications with: kivo apps";
    case st::kUnknownBlock:
      return "List the blocks you can see with: kivo blocks --all";
    case st::kAccessDenied:
      return "Only the block's owner may change it; others may read it when it is readable and write it when it "
             "is writable.";
    case st::kBlockLocked:
      return "Wait until the application holding the lock unlocks it.";
    case st::kNotLocked:
      return "Lock the block first (kivo lock BLOCK), or leave it to the application that holds the lock.";
    case st::kInvalidBlockSize:
      return "A block holds at least 1 byte and at most the device's largest block (kivo-device: 1 MiB unless "
             "started otherwise).";
    case st::kInsufficientSpace:
      return "See the free space with: kivo df";
    case st::kTooManyBlocks:
    case st::kTooManyGroups:
      return "Free what is no longer needed (kivo free, kivo group rm).";
    case st::kInvalidVisibility:
      return "Use private, readable or writable.";
    case st::kOutOfRange:
      return "Write within the block's size (kivo info BLOCK shows it).";
    case st::kWriteLimitReached:
      return "The block cannot be written again; allocate a new one.";
    case st::kInvalidScope:
      return "Use --scope app or --scope device.";
    case st::kUnknownGroup:
      return "List the groups with: kivo groups (and --scope device for device-wide groups).";
    case st::kDeviceFailure:
      return "Retry; if it keeps happening, check the device (or the emulator's state file).";
    default:
      return "";
  }
}

// An answer to a call on an accepted registration that does not
// authenticate: the device signs with the registration's keys, so the usual
// cause is a device that no longer has them, not a forger.
constexpr char kForgottenRegistration[] =
    "The device's answer did not authenticate. Most likely the device no longer knows this registration: more "
    "kivo runs and programs registered with the same identity at once than the device keeps registrations for "
    "(kivo-device: --max-registrations, 256 unless started otherwise), or the device restarted since kivo "
    "registered. Run the command again; if it keeps happening with few runs at once, something between this "
    "machine and the device alters the messages.";

}  // namespace

CodeExplanation ExplainCode(uint32_t code) {
  CodeExplanation e;
  const char* name = nullptr;
  const char* text = nullptr;
  KIVOLIB_GetResultText(code, &name, &text);
  e.name = name != nullptr ? name : "DEVICE_STATUS";
  e.sentence = text != nullptr ? text : "";
  if (e.name != "DEVICE_STATUS") {
    e.exit = ExitForLibraryCode(code);
    return e;
  }
  e.exit = ExitForDeviceStatus(code);
  if (const EmulatorStatusWords* info = FindEmulatorStatus(code)) {
    // The names are kivo-device's; a real device documents its own.
    e.deviceStatus = info->name;
    e.sentence = "The device refused the operation with status " + std::to_string(code) +
                 ". In kivo-device, the emulator, this status is " + info->name + ": " + info->sentence;
    const std::string advice = DeviceStatusAdvice(code);
    if (!advice.empty()) e.sentence += " " + advice;
    e.sentence += " Another device may give the number another meaning: see its documentation.";
  }
  return e;
}

std::string DeviceStatusLabel(const CodeExplanation& e) {
  return e.deviceStatus.empty() ? std::string() : " (kivo-device: " + e.deviceStatus + ")";
}

std::string ExplainNetworkError(uint32_t value) {
  if (value == 0) return "no network error was recorded";
  if (value == kNetServiceStatus) {
    return "the storage service received the call but answered it with a non-zero status: it refused to carry "
           "the request out";
  }
  if (value == kNetOutOfMemory) return "memory ran out in the HTTP transport";
  if (value == kNetHttpFailure) {
    return "the HTTP exchange failed: no connection, a TLS failure (for https, a server certificate this machine "
           "does not trust; KIVOLIB_CA_FILE names another trust store), a timeout, an HTTP error status, or the "
           "user name and password were refused (HTTP 401 three times)";
  }
  if (value == kNetCertificateOrForbidden) {
    return "the device refused access (HTTP 403), or it asked for a client certificate and none could be offered "
           "or it refused the one offered: check --cert / --cert-name and the certificate store "
           "(KIVOLIB_CERT_STORE)";
  }
  if (value > kNetOpenFailureBase && value < kNetOpenFailureBase + 0x1000) {
    const int curlCode = static_cast<int>(value - kNetOpenFailureBase);
    return "the request could not be opened: " + std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))) +
           " (libcurl code " + std::to_string(curlCode) + "); check the URL";
  }
  return "the SOAP runtime could not read the answer (its error " + std::to_string(value) +
         "): the server at that URL may not be a storage service, or it answered with a SOAP fault";
}

namespace {

// The detail of the calling thread's last failed exchange, when it is the
// one behind this network error.
bool LastExchange(uint32_t networkError, KIVOLIB_ExchangeDetail* detail) {
  *detail = KIVOLIB_ExchangeDetail{};
  detail->size = sizeof *detail;
  return KIVOLIB_GetLastExchangeDetail(detail) == KIVOLIB_STATUS_SUCCESS && detail->networkError == networkError &&
         networkError != 0;
}

const char* TimeoutName(uint32_t timeout) {
  switch (timeout) {
    case KIVOLIB_TIMEOUT_CONNECT:
      return "connect";
    case KIVOLIB_TIMEOUT_TOTAL:
      return "total";
    case KIVOLIB_TIMEOUT_IDLE:
      return "idle";
    default:
      return "";
  }
}

// The exit code a network error value gives when the exchange detail does
// not tell more.
Exit ExitForNetworkError(uint32_t value) {
  if (value == kNetCertificateOrForbidden) return Exit::kCredentials;
  if (value == kNetServiceStatus) return Exit::kDeviceRefused;
  if (value == kNetOutOfMemory) return Exit::kInternal;
  if (value == kNetOpenFailureBase + CURLE_UNSUPPORTED_PROTOCOL || value == kNetOpenFailureBase + CURLE_URL_MALFORMAT) {
    return Exit::kInvalidArgument;
  }
  return Exit::kNetwork;
}

}  // namespace

Failure ResultFailure(uint32_t code, const CallContext& context) {
  CodeExplanation e = ExplainCode(code);
  if (code == KIVOLIB_STATUS_AUTHENTICATION_FAILED && context.registered) e.sentence = kForgottenRegistration;
  if (!context.sentence.empty()) e.sentence = context.sentence;
  std::string message = context.what + ": " + e.name + DeviceStatusLabel(e);
  message += " (" + std::to_string(code) + ")\n  " + e.sentence;
  Exit exit = context.exit ? *context.exit : e.exit;

  KIVOLIB_ExchangeDetail detail;
  const bool detailed = code == KIVOLIB_STATUS_NETWORK_FAILURE && LastExchange(context.networkError, &detail);
  if (code == KIVOLIB_STATUS_NETWORK_FAILURE) {
    exit = ExitForNetworkError(context.networkError);
    // The HTTP failures (22 and 23) are told apart by the detail; the other
    // values say all there is already.
    ExchangeExplanation told;
    if (detailed && (context.networkError == kNetHttpFailure || context.networkError == kNetCertificateOrForbidden)) {
      told = ExplainExchange(detail);
    }
    const bool specific = !told.sentence.empty();
    message += "\n  network error " + std::to_string(context.networkError) + ": " +
               (specific ? told.sentence : ExplainNetworkError(context.networkError)) + ".";
    if (specific) exit = told.exit;
    if ((!specific || told.probe) && context.networkError == kNetHttpFailure && !context.url.empty()) {
      const std::string probe = ProbeReachability(context.url);
      if (!probe.empty()) message += "\n  " + probe;
    }
  }
  if (!context.hint.empty()) message += "\n  " + context.hint;

  Failure f(exit, e.name, message);
  f.code = code;
  if (code == KIVOLIB_STATUS_NETWORK_FAILURE) f.networkError = context.networkError;
  if (detailed) {
    if (detail.httpStatus != 0) f.httpStatus = detail.httpStatus;
    if (detail.curlCode != 0) f.curlCode = detail.curlCode;
    f.tlsVerificationFailed = detail.tlsVerificationFailed != 0;
    f.timeout = TimeoutName(detail.timeout);
  }
  f.deviceStatus = e.deviceStatus;
  return f;
}

std::string SessionRefusalSentence() {
  return "The library refused the request before sending it. kivo had checked its own arguments, so the request "
         "does not fit in the "
         "largest message this session may send: 4160 bytes, or less when the device, reached through the local "
         "channel, reports less. A device that reports a maximum message size of 0 has every request refused: "
         "the fault is in the device's configuration (kivo-device: --max-message-size), not in the command.";
}

}  // namespace kivo::cli
