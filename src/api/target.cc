#include "api/target.h"

#include <cstring>

#include "platform/library_state.h"
#include "protocol/command_table.h"
#include "protocol/framing.h"
#include "protocol/message_buffer.h"
#include "transport/dispatcher.h"
#include "transport/http_transport.h"
#include "transport/local_target.h"
#include "transport/url.h"

namespace kivo::api {

namespace {

// The entry count; the entries (44 bytes each) follow it directly.
constexpr size_t kEntryCountOffset = 81;
constexpr size_t kTextChars = 20;
constexpr uint32_t kMaxEntries = 50;

// One code-versions entry: a Description and a Version, each a u16 length
// and then 20 characters.
struct VersionEntry {
  uint16_t descriptionLength = 0;
  base::ByteView description;
  uint16_t versionLength = 0;
  base::ByteView version;
};

// Compares a VersionText's characters with a literal as NUL-terminated
// strings over at most 20 characters.
bool TextIs(base::ByteView chars, const char* literal) {
  return std::strncmp(reinterpret_cast<const char*>(chars.data()), literal, kTextChars) == 0;
}

bool ReadEntry(base::ByteReader& reader, VersionEntry* entry) {
  return reader.U16(&entry->descriptionLength) && reader.Bytes(kTextChars, &entry->description) &&
         reader.U16(&entry->versionLength) && reader.Bytes(kTextChars, &entry->version);
}

// Description at most 20 characters; the Version characters end exactly at
// their length, with a NUL.
bool IsWellFormed(const VersionEntry& entry) {
  if (entry.descriptionLength > kTextChars || entry.versionLength >= kTextChars) return false;
  base::ByteReader version(entry.version);
  for (uint16_t k = 0; k < entry.versionLength; ++k) {
    uint8_t c = 0;
    if (!version.U8(&c) || c == 0) return false;
  }
  uint8_t terminator = 1;
  return version.U8(&terminator) && terminator == 0;
}

// Reads the reply's entries in order, each checked before visit(entry) sees
// it; visit answers false to stop the walk there. kGeneralFailure for an
// entry count above 50, an entry that runs past the reply or one that is not
// well-formed.
template <typename Visit>
ResultCode WalkCodeVersions(base::ByteView reply, Visit&& visit) {
  base::ByteReader reader(reply);
  uint32_t n = 0;
  if (!reader.Skip(kEntryCountOffset) || !reader.U32(&n) || n > kMaxEntries) return kGeneralFailure;
  for (uint32_t i = 0; i < n; ++i) {
    VersionEntry entry;
    if (!ReadEntry(reader, &entry) || !IsWellFormed(entry)) return kGeneralFailure;
    if (!visit(entry)) break;
  }
  return kSuccess;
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
  if (colon == nullptr || colon == host) return false;
  // The ':' of a password, a path or an IPv6 address names no port. A URL
  // libcurl cannot read passes: the road then fails it as a network failure.
  transport::Url parts;
  return transport::ParseUrl(url, &parts) != kSuccess || !parts.port.empty();
}

ResultCode ValidateCodeVersions(base::ByteView reply) {
  return WalkCodeVersions(reply, [](const VersionEntry&) { return true; });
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

  bool decided = false;
  uint32_t mode = 0;
  result = WalkCodeVersions(reply, [&](const VersionEntry& entry) {
    if (TextIs(entry.description, "Flash")) {
      uint8_t first = 0;
      uint8_t second = 0;
      base::ByteReader version(entry.version);
      if (version.U8(&first) && version.U8(&second) && first == '1' && second == '.') {
        mode = 1;
        decided = true;
      }
    } else if (TextIs(entry.description, "Legacy Mode")) {
      if (TextIs(entry.version, "False")) {
        mode = 0;
        decided = true;
      } else if (TextIs(entry.version, "True")) {
        mode = 1;
        decided = true;
      } else {
        return false;  // an unknown answer ends the walk with what earlier entries decided
      }
    }
    return true;
  });
  if (result != kSuccess) return result;
  if (!decided) return kGeneralFailure;
  *legacyMode = mode;
  return kSuccess;
}

bool TargetLocality::IsLocal(const char* url) {
  if (!known_ || url_ != url) {
    url_ = url;
    local_ = transport::IsLocalTarget(url);
    known_ = true;
  }
  return local_;
}

ResultCode ResolveTarget(const char** url, TargetLocality& locality) {
  if (!locality.IsLocal(*url)) return kSuccess;
  if (transport::IsAsmxUrl(*url)) return kSuccess;  // such endpoints always stay remote
  uint32_t legacy = 0;
  ResultCode result = QueryLegacyMode(&legacy);
  if (result != kSuccess) return result;
  if (legacy == 1) *url = nullptr;
  return kSuccess;
}

ResultCode QueryApiVersion(ApiVersion* version, const char16_t* userName, const char16_t* password, const char* url,
                           const TransportOptions* options, bool credentialsWellFormed, TargetLocality* locality) {
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  if (version == nullptr || !credentialsWellFormed) return kInvalidParameter;
  if (url != nullptr) {
    if (!CheckCredentials(userName, password, options) || !HasExplicitPort(url)) return kInvalidParameter;
    TargetLocality own;
    ResultCode result = ResolveTarget(&url, locality != nullptr ? *locality : own);
    if (result != kSuccess) return result;
  } else {
    uint32_t legacy = 1;
    if (QueryLegacyMode(&legacy) == kSuccess && legacy == 0) return kNoTarget;
  }

  protocol::MessageBuffer request(protocol::kMaxMessageSize);
  request.AppendZeros(protocol::kRequestPrefixSize);
  ResultCode result = protocol::BuildRequest(nullptr, protocol::command::kGetApiVersion, request);
  if (result != kSuccess) return result;

  const transport::TransactionRequest in =
      transport::RequestFor(url, userName, password, options, request.data(), request.size());
  transport::TransactionOutcome outcome;
  result = transport::ExecuteTransaction(in, &outcome, nullptr);
  if (result != kSuccess || !outcome.response) return result;

  result = protocol::CheckResponse(nullptr, protocol::command::kGetApiVersion, 24, outcome.response.get(),
                                   outcome.responseLength);
  if (result != kSuccess) return result;
  // The answer is the response's own ProtocolVersion, after the header.
  base::ByteReader reader(base::ByteView(outcome.response.get(), outcome.responseLength));
  uint8_t major = 0;
  uint8_t minor = 0;
  if (!reader.Skip(protocol::kHeaderSize) || !reader.U8(&major) || !reader.U8(&minor)) return kGeneralFailure;
  version->Major = major;
  version->Minor = minor;
  return kSuccess;
}

}  // namespace kivo::api
