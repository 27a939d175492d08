// Classification and frame checks of incoming requests.
#include "device/request_frame.h"

#include "device/statuses.h"
#include "protocol/command_table.h"
#include "protocol/framing.h"

namespace kivo::device {

namespace {

constexpr uint32_t kDeviceInfoFamily = 0x04000000;
constexpr uint32_t kFamilyMask = 0xFF000000;
// Smallest registration: the fixed fields, three empty WireStrings, digest.
constexpr uint32_t kMinRegistrationSize = 90;

uint32_t IndexOf(uint32_t code) {
  if (code == protocol::kCodeVersionsRequestCode) return kCodeVersionsIndex;
  for (uint32_t i = 0; i < protocol::kCommandCount; ++i) {
    if (protocol::CommandTable[i].RequestCode == code) return i;
  }
  return kNoCommand;
}

}  // namespace

RequestFrame ClassifyRequest(base::ByteView request) {
  RequestFrame f;
  f.responseCode = protocol::kResponseBit;
  f.status = status::kMalformedRequest;
  if (!request.U32At(4, &f.requestCode)) return f;
  f.responseCode = f.requestCode | protocol::kResponseBit;
  f.commandIndex = IndexOf(f.requestCode);
  if ((f.requestCode & kFamilyMask) == kDeviceInfoFamily) {
    f.layout = Layout::kDeviceInfo;
  } else if (f.commandIndex < protocol::kCommandCount &&
             protocol::CommandTable[f.commandIndex].Mode == protocol::AuthMode::kAuthenticated) {
    f.layout = Layout::kAuthenticatedStorage;
  }
  if (f.layout != Layout::kDeviceInfo) request.U32At(16, &f.sequence);

  uint8_t major = 0;
  uint16_t reserved = 0;
  uint32_t bodyLength = 0;
  if (!request.U8At(0, &major) || !request.U16At(2, &reserved) || !request.U32At(8, &bodyLength)) return f;
  if (major != 1 || reserved != 0 || static_cast<uint64_t>(bodyLength) + protocol::kHeaderSize != request.size()) {
    return f;
  }
  if (request.size() > kMaxRequestSize) {
    f.status = status::kRequestTooLarge;
    return f;
  }
  if (f.commandIndex == kNoCommand ||
      (f.commandIndex < protocol::kCommandCount &&
       protocol::CommandTable[f.commandIndex].Mode == protocol::AuthMode::kRefused)) {
    f.status = status::kUnknownCommand;
    return f;
  }
  switch (f.layout) {
    case Layout::kDeviceInfo:
      if (request.size() != protocol::kHeaderSize) return f;
      break;
    case Layout::kStorage:
      if (request.size() != protocol::kRequestPrefixSize) return f;
      break;
    case Layout::kAuthenticatedStorage: {
      const uint32_t minimum = f.commandIndex == protocol::command::kRegisterApplication
                                   ? kMinRegistrationSize
                                   : protocol::kRequestPrefixSize + 4 + protocol::kMacSize;
      if (request.size() < minimum) return f;
      break;
    }
  }
  f.status = status::kSuccess;
  return f;
}

}  // namespace kivo::device
