#include "protocol/framing.h"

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

ResultCode BuildRequest(ApplicationSession* session, CommandIndex index, uint32_t expectedSize,
                        MessageBuffer& buffer) {
  if (index >= kCommandCount || buffer.size() < kRequestPrefixSize || expectedSize < kRequestPrefixSize) {
    return kInternalError;
  }
  const CommandEntry& entry = CommandTable[index];
  const uint32_t now = platform::NowSeconds();

  uint8_t* p = buffer.data();
  WriteHeader(p, entry.RequestCode, expectedSize - kHeaderSize);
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

  if (entry.Mode == AuthMode::kAuthenticated) {
    if (session == nullptr) return kInternalError;
    base::StoreU32(p + 16, session->SequenceNumber);
    session->SequenceNumber += 1;
    uint8_t mac[kMacSize];
    ComputeMac(session->Keys.RequestKey, buffer.data(), buffer.size(), mac);
    buffer.Append(mac, sizeof mac);
  }

  ResultCode result = buffer.size() > limit ? kInvalidParameter : kSuccess;
  if (buffer.size() != expectedSize) return kInternalError;
  if (result == kSuccess && session != nullptr) session->LastRequestTime = now;
  return result;
}

ResultCode CheckResponse(const ApplicationSession* session, CommandIndex index, uint32_t expectedSize,
                         const uint8_t* response, uint32_t responseSize) {
  if (response == nullptr || index >= kCommandCount) return kGeneralFailure;
  base::ByteView view(response, responseSize);
  if (responseSize < kMinResponseSize) return kGeneralFailure;

  uint32_t bodyLength = 0;
  uint16_t reserved = 0;
  uint32_t code = 0;
  view.U32At(8, &bodyLength);
  view.U16At(2, &reserved);
  view.U32At(4, &code);
  if (static_cast<uint64_t>(bodyLength) + kHeaderSize != responseSize) return kGeneralFailure;
  if (reserved != 0) return kGeneralFailure;
  const CommandEntry& entry = CommandTable[index];
  if (code != entry.ResponseCode) return kGeneralFailure;

  switch (entry.Mode) {
    case AuthMode::kAuthenticated: {
      if (responseSize < kMinAuthenticatedResponseSize || session == nullptr) return kGeneralFailure;
      uint32_t echoed = 0;
      view.U32At(16, &echoed);
      if (echoed != session->SequenceNumber - 1) return kAuthenticationFailed;
      uint8_t mac[kMacSize];
      ComputeMac(session->Keys.ResponseKey, response, responseSize - kMacSize, mac);
      if (!MacEquals(mac, response + responseSize - kMacSize)) return kAuthenticationFailed;
      break;
    }
    case AuthMode::kNone:
      break;
    default:
      return kGeneralFailure;
  }

  uint32_t status = 0;
  view.U32At(20, &status);
  if (status != 0) return status;
  return responseSize == expectedSize ? kSuccess : kGeneralFailure;
}

void BuildDeviceInfoRequest(uint32_t requestCode, MessageBuffer& buffer) {
  uint8_t header[kHeaderSize];
  WriteHeader(header, requestCode, 0);
  buffer.Append(header, sizeof header);
}

ResultCode CheckDeviceInfoReply(uint32_t responseCode, const uint8_t* reply, uint32_t replySize) {
  base::ByteView view(reply, replySize);
  uint32_t status = 0;
  if (reply == nullptr || !view.U32At(12, &status)) return kGeneralFailure;
  if (status != 0) return status;
  uint32_t code = 0;
  uint16_t reserved = 0;
  view.U32At(4, &code);
  view.U16At(2, &reserved);
  if (code != responseCode || reserved != 0 || reply[0] != 1 || reply[1] != 0) return kGeneralFailure;
  return kSuccess;
}

}  // namespace kivo::protocol
