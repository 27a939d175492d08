#include "api/target.h"

#include <cstring>

#include "platform/library_state.h"
#include "protocol/command_table.h"
#include "protocol/framing.h"
#include "protocol/message_buffer.h"
#include "transport/dispatcher.h"
#include "transport/http_transport.h"
#include "transport/local_target.h"

namespace kivo::api {

namespace {

constexpr size_t kEntryCountOffset = 81;
constexpr size_t kEntriesOffset = 85;
constexpr size_t kEntrySize = 44;
constexpr size_t kTextSize = 22;  // u16 length, then 20 characters
constexpr size_t kTextChars = 20;
constexpr uint32_t kMaxEntries = 50;

// Compares a VersionText's characters with a literal as NUL-terminated
// strings over at most 20 characters.
bool TextIs(const uint8_t* chars, const char* literal) {
  return std::strncmp(reinterpret_cast<const char*>(chars), literal, kTextChars) == 0;
}

}  // namespace

bool CheckCredentials(const char16_t* userName, const char16_t* password, const TransportOptions* options) {
  const bool both = userName != nullptr && password != nullptr;
  const bool neither = userName == nullptr && password == nullptr;
  if (options == nullptr || options->useKerberos == 0) return both;
  if (options->useKerberos == 1) return neither;
  return true;
}

bool HasExplicitPort(const char* url) {
  if (url == nullptr) return false;
  const char* scheme = std::strstr(url, "://");
  if (scheme == nullptr) return false;
  const char* host = scheme + 3;
  const char* colon = std::strchr(host, ':');
  return colon != nullptr && colon != host;
}

ResultCode ValidateCodeVersions(base::ByteView reply) {
  uint32_t n = 0;
  if (!reply.U32At(kEntryCountOffset, &n)) return kGeneralFailure;
  if (n > kMaxEntries) return kGeneralFailure;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t entry = kEntriesOffset + i * kEntrySize;
    uint16_t descriptionLength = 0;
    uint16_t versionLength = 0;
    base::ByteView version;
    if (!reply.U16At(entry, &descriptionLength) || !reply.U16At(entry + kTextSize, &versionLength) ||
        !reply.Sub(entry + kTextSize + 2, kTextChars, &version)) {
      return kGeneralFailure;  // the entry runs past the reply
    }
    if (descriptionLength > kTextChars) return kGeneralFailure;
    // The Version characters end exactly at their length, with a NUL.
    uint8_t terminator = 1;
    if (versionLength >= kTextChars || !version.U8At(versionLength, &terminator) || terminator != 0) {
      return kGeneralFailure;
    }
    for (uint16_t k = 0; k < versionLength; ++k) {
      if (version.data()[k] == 0) return kGeneralFailure;
    }
  }
  return kSuccess;
}

ResultCode DeviceInfoExchange(uint32_t requestCode, uint32_t responseCode, const transport::TransactionRequest& target,
                              transport::TransactionOutcome* outcome) {
  protocol::MessageBuffer request(protocol::kHeaderSize);
  protocol::BuildDeviceInfoRequest(requestCode, request);
  if (request.size() != protocol::kHeaderSize) return kInternalError;
  transport::TransactionRequest in = target;
  in.request = request.data();
  in.requestLength = static_cast<uint32_t>(request.size());
  ResultCode result = transport::ExecuteTransaction(in, outcome, nullptr);
  if (result != kSuccess) return result;
  if (!outcome->response) return kGeneralFailure;
  return protocol::CheckDeviceInfoReply(responseCode, outcome->response.get(), outcome->responseLength);
}

ResultCode QueryLegacyMode(uint32_t* legacyMode) {
  if (legacyMode == nullptr) return kInvalidParameter;
  transport::TransactionOutcome outcome;  // always the local device
  ResultCode result = DeviceInfoExchange(protocol::kCodeVersionsRequestCode, protocol::kCodeVersionsResponseCode,
                                         transport::TransactionRequest{}, &outcome);
  if (result != kSuccess) return result;
  base::ByteView reply(outcome.response.get(), outcome.responseLength);
  result = ValidateCodeVersions(reply);
  if (result != kSuccess) return result;

  uint32_t n = 0;
  reply.U32At(kEntryCountOffset, &n);
  result = kGeneralFailure;
  uint32_t mode = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* entry = reply.data() + kEntriesOffset + i * kEntrySize;  // validated above
    const uint8_t* description = entry + 2;
    const uint8_t* version = entry + kTextSize + 2;
    if (TextIs(description, "Flash")) {
      if (version[0] == '1' && version[1] == '.') {
        mode = 1;
        result = kSuccess;
      }
    } else if (TextIs(description, "Legacy Mode")) {
      if (TextIs(version, "False")) {
        mode = 0;
        result = kSuccess;
      } else if (TextIs(version, "True")) {
        mode = 1;
        result = kSuccess;
      } else {
        break;  // an unknown answer ends the walk with what earlier entries decided
      }
    }
  }
  if (result == kSuccess) *legacyMode = mode;
  return result;
}

ResultCode ResolveTarget(const char** url) {
  if (!transport::IsLocalTarget(*url)) return kSuccess;
  if (transport::IsAsmxUrl(*url)) return kSuccess;  // such endpoints always stay remote
  uint32_t legacy = 0;
  ResultCode result = QueryLegacyMode(&legacy);
  if (result != kSuccess) return result;
  if (legacy == 1) *url = nullptr;
  return kSuccess;
}

ResultCode QueryApiVersion(ApiVersion* version, const char16_t* userName, const char16_t* password, const char* url,
                           const TransportOptions* options) {
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  if (version == nullptr) return kInvalidParameter;
  if (url != nullptr) {
    if (!CheckCredentials(userName, password, options) || !HasExplicitPort(url)) return kInvalidParameter;
    ResultCode result = ResolveTarget(&url);
    if (result != kSuccess) return result;
  } else {
    uint32_t legacy = 1;
    if (QueryLegacyMode(&legacy) == kSuccess && legacy == 0) return kNoTarget;
  }

  protocol::MessageBuffer request(protocol::kMaxMessageSize);
  request.AppendZeros(protocol::kRequestPrefixSize);
  ResultCode result = protocol::BuildRequest(nullptr, protocol::command::kGetApiVersion, 20, request);
  if (result != kSuccess) return result;

  const transport::TransactionRequest in =
      transport::RequestFor(url, userName, password, options, request.data(), request.size());
  transport::TransactionOutcome outcome;
  result = transport::ExecuteTransaction(in, &outcome, nullptr);
  if (result != kSuccess || !outcome.response) return result;

  result = protocol::CheckResponse(nullptr, protocol::command::kGetApiVersion, 24, outcome.response.get(),
                                   outcome.responseLength);
  if (result == kSuccess) {
    version->Major = outcome.response[12];
    version->Minor = outcome.response[13];
  }
  return result;
}

}  // namespace kivo::api
