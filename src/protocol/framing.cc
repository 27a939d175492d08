#include "protocol/framing.h"

#include <cstdint>

#include "platform/clock.h"
#include "base/bytes.h"
#include "protocol/digest.h"

namespace kivo::protocol {

namespace {

void WriteHeader(uint8_t* p, uint32_t code, uint32_t bodyLength) {
  p[0] = kProtocolMajor;
  p[1] = 0;
  base::StoreU16(p + 2, 0);
  base::StoreU32(p + 4, code);
  base::StoreU32(p + 8, bodyLength);
}

}  // namespace

namespace {

// BuildRequest with, for a caller that states one, the size the request must
// have (statedSize null: whatever was written).
ResultCode CompleteRequest(ApplicationSession* session, CommandIndex index, const uint32_t* statedSize,
                           MessageBuffer& buffer) {
  if (index >= kCommandCount || buffer.size() < kRequestPrefixSize) return kInternalError;
  const CommandEntry& entry = CommandTable[index];
  const bool authenticated = entry.Mode == AuthMode::kAuthenticated;
  if (authenticated && session == nullptr) return kInternalError;
  const uint32_t now = platform::NowSeconds();

  // The size once the digest is on; a request that large is refused below.
  const size_t finished = buffer.size() + (authenticated ? kMacSize : 0);
  const uint32_t bodyLength = finished - kHeaderSize > UINT32_MAX ? UINT32_MAX
                                                                  : static_cast<uint32_t>(finished - kHeaderSize);
  uint8_t* p = buffer.data();
  WriteHeader(p, entry.RequestCode, bodyLength);
  p[12] = kProtocolMajor;
  p[13] = kDefaultProtocolMinor;
  base::StoreU16(p + 14, 0);
  base::StoreU32(p + 16, 0);

  uint32_t limit = kMaxMessageSize;
  if (session != nullptr) {
    limit = session->MaxMessageSize;
    p[13] = session->ProtocolMinor;
    session->LastNetworkError = 0;
    if (index != command::kRegisterApplication && now - session->LastRequestTime > session->IdleTimeout) {
      return kSessionTimedOut;
    }
  }

  if (authenticated) {
    base::StoreU32(p + 16, session->SequenceNumber);
    session->SequenceNumber += 1;
    uint8_t mac[kMacSize];
    ComputeMac(session->Keys.RequestKey, buffer.data(), buffer.size(), mac);
    buffer.Append(mac, sizeof mac);
  }

  if (buffer.failed()) return kInternalError;
  if (statedSize != nullptr && buffer.size() != *statedSize) return kInternalError;
  if (buffer.size() > limit) return kInvalidParameter;
  if (session != nullptr) session->LastRequestTime = now;
  return kSuccess;
}

}  // namespace

ResultCode BuildRequest(ApplicationSession* session, CommandIndex index, MessageBuffer& buffer) {
  return CompleteRequest(session, index, nullptr, buffer);
}

ResultCode BuildRequest(ApplicationSession* session, CommandIndex index, uint32_t expectedSize,
                        MessageBuffer& buffer) {
  if (expectedSize < kRequestPrefixSize) return kInternalError;
  return CompleteRequest(session, index, &expectedSize, buffer);
}

namespace {

// The fields every response starts with, read in message order.
struct ResponseStart {
  uint8_t headerMajor = 0;
  uint8_t headerMinor = 0;
  uint16_t reserved = 0;
  uint32_t code = 0;
  uint32_t bodyLength = 0;
};

bool ReadStart(base::ByteReader& reader, ResponseStart* start) {
  return reader.U8(&start->headerMajor) && reader.U8(&start->headerMinor) && reader.U16(&start->reserved) &&
         reader.U32(&start->code) && reader.U32(&start->bodyLength);
}

}  // namespace

ResultCode CheckResponse(const ApplicationSession* session, CommandIndex index, uint32_t expectedSize,
                         const uint8_t* response, uint32_t responseSize) {
  if (response == nullptr || index >= kCommandCount) return kGeneralFailure;
  base::ByteReader reader(base::ByteView(response, responseSize));
  ResponseStart start;
  uint32_t echoed = 0;
  uint32_t status = 0;
  if (responseSize < kMinResponseSize || !ReadStart(reader, &start) || !reader.Skip(4) || !reader.U32(&echoed) ||
      !reader.U32(&status)) {
    return kGeneralFailure;  // the ProtocolVersion bytes are skipped: they are not checked
  }
  if (static_cast<uint64_t>(start.bodyLength) + kHeaderSize != responseSize) return kGeneralFailure;
  if (start.reserved != 0) return kGeneralFailure;
  const CommandEntry& entry = CommandTable[index];
  if (start.code != entry.ResponseCode) return kGeneralFailure;

  switch (entry.Mode) {
    case AuthMode::kAuthenticated: {
      base::ByteView digest;
      if (responseSize < kMinAuthenticatedResponseSize || session == nullptr ||
          !base::ByteView(response, responseSize).Sub(responseSize - kMacSize, kMacSize, &digest)) {
        return kGeneralFailure;
      }
      if (echoed != session->SequenceNumber - 1) return kAuthenticationFailed;
      uint8_t mac[kMacSize];
      ComputeMac(session->Keys.ResponseKey, response, responseSize - kMacSize, mac);
      if (!MacEquals(mac, digest.data())) return kAuthenticationFailed;
      break;
    }
    case AuthMode::kNone:
      break;
    default:
      return kGeneralFailure;
  }

  if (status != 0) return status;
  return responseSize == expectedSize ? kSuccess : kGeneralFailure;
}

void BuildDeviceInfoRequest(uint32_t requestCode, MessageBuffer& buffer) {
  uint8_t header[kHeaderSize];
  WriteHeader(header, requestCode, 0);
  buffer.Append(header, sizeof header);
}

ResultCode CheckDeviceInfoReply(uint32_t responseCode, const uint8_t* reply, uint32_t replySize) {
  if (reply == nullptr) return kGeneralFailure;
  base::ByteReader reader(base::ByteView(reply, replySize));
  ResponseStart start;
  uint32_t status = 0;
  if (!ReadStart(reader, &start) || !reader.U32(&status)) return kGeneralFailure;
  if (status != 0) return status;
  if (start.code != responseCode || start.reserved != 0 || start.headerMajor != 1 || start.headerMinor != 0) {
    return kGeneralFailure;
  }
  return kSuccess;
}

}  // namespace kivo::protocol
