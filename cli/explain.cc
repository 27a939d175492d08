// Result codes, device statuses and network errors in plain words, and the
// exit code each of them gives.
#include "explain.h"

#include <curl/curl.h>

#include "device/statuses.h"
#include "kivolib.h"

namespace kivo::cli {
namespace {

namespace st = kivo::device::status;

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
  if (const kivo::device::DeviceStatusInfo* info = kivo::device::FindDeviceStatus(code)) {
    e.deviceStatus = info->name;
    e.sentence = std::string("The device refused the operation: ") + info->sentence;
    const std::string advice = DeviceStatusAdvice(code);
    if (!advice.empty()) e.sentence += " " + advice;
  }
  return e;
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

Failure ResultFailure(uint32_t code, const CallContext& context) {
  CodeExplanation e = ExplainCode(code);
  if (code == KIVOLIB_STATUS_AUTHENTICATION_FAILED && context.registered) e.sentence = kForgottenRegistration;
  std::string message = context.what + ": " + e.name;
  if (!e.deviceStatus.empty()) message += " " + e.deviceStatus;
  message += " (" + std::to_string(code) + ")\n  " + e.sentence;
  Exit exit = e.exit;

  if (code == KIVOLIB_STATUS_NETWORK_FAILURE) {
    message += "\n  network error " + std::to_string(context.networkError) + ": " +
               ExplainNetworkError(context.networkError) + ".";
    if (context.networkError == kNetHttpFailure && !context.url.empty()) {
      const std::string probe = ProbeReachability(context.url);
      if (!probe.empty()) message += "\n  " + probe;
    }
    if (context.networkError == kNetCertificateOrForbidden) exit = Exit::kCredentials;
    if (context.networkError == kNetServiceStatus) exit = Exit::kDeviceRefused;
    if (context.networkError == kNetOutOfMemory) exit = Exit::kInternal;
    if (context.networkError == kNetOpenFailureBase + CURLE_UNSUPPORTED_PROTOCOL ||
        context.networkError == kNetOpenFailureBase + CURLE_URL_MALFORMAT) {
      exit = Exit::kInvalidArgument;
    }
  }
  if (!context.hint.empty()) message += "\n  " + context.hint;

  Failure f(exit, e.name, message);
  f.code = code;
  if (code == KIVOLIB_STATUS_NETWORK_FAILURE) f.networkError = context.networkError;
  f.deviceStatus = e.deviceStatus;
  return f;
}

const char* ExitName(Exit exit) {
  switch (exit) {
    case Exit::kOk:
      return "success";
    case Exit::kUsage:
      return "the command line is wrong";
    case Exit::kInvalidArgument:
      return "a value was refused (by kivo, the library or the device)";
    case Exit::kNotFound:
      return "no such block, group or application";
    case Exit::kCredentials:
      return "authentication, credentials or certificate";
    case Exit::kNetwork:
      return "the device could not be reached over the network";
    case Exit::kDeviceRefused:
      return "the device refused the operation";
    case Exit::kLocalChannel:
      return "no target, or the local channel failed";
    case Exit::kInternal:
      return "the library or kivo failed";
    case Exit::kFile:
      return "a local file could not be read or written";
  }
  return "";
}

std::string ExitCodeTable() {
  std::string table;
  for (int i = 0; i <= static_cast<int>(Exit::kFile); ++i) {
    table += "  " + std::to_string(i) + "  " + ExitName(static_cast<Exit>(i)) + "\n";
  }
  return table;
}

Failure UsageError(const std::string& message) { return Failure(Exit::kUsage, "USAGE", message); }
Failure InvalidArgument(const std::string& message) { return Failure(Exit::kInvalidArgument, "INVALID_ARGUMENT", message); }
Failure NotFound(const std::string& message) { return Failure(Exit::kNotFound, "NOT_FOUND", message); }
Failure FileError(const std::string& message) { return Failure(Exit::kFile, "FILE_ERROR", message); }

}  // namespace kivo::cli
