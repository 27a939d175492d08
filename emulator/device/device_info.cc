// Device information and the unauthenticated queries.
#include "device/device_info.h"

#include <cstring>

namespace kivo::device {

namespace {

constexpr size_t kMaxEntries = 50;
constexpr size_t kTextWidth = 20;  // characters of a VersionText
constexpr size_t kUnreadBytes = 65;

// A VersionText: u16 length, then 20 characters, NUL-padded.
void PutVersionText(ResponseBody& body, const std::string& text) {
  uint8_t chars[kTextWidth] = {};
  std::memcpy(chars, text.data(), text.size() < kTextWidth ? text.size() : kTextWidth);
  body.U16(static_cast<uint16_t>(text.size()));
  body.Bytes(chars, sizeof chars);
}

}  // namespace

ResponseBody TimeoutValuesBody(const DeviceConfig& config) {
  ResponseBody body;
  body.U32(config.timeoutValue1);
  body.U32(config.timeoutValue2);
  return body;
}

ResponseBody MaxMessageSizeBody(const DeviceConfig& config) {
  ResponseBody body;
  body.U32(config.localMaxMessageSize);
  return body;
}

ResponseBody CodeVersionsBody(const DeviceConfig& config) {
  ResponseBody body;
  const uint8_t unread[kUnreadBytes] = {};
  body.Bytes(unread, sizeof unread);
  body.U32(static_cast<uint32_t>(config.codeVersions.size()));
  for (const auto& entry : config.codeVersions) {
    PutVersionText(body, entry.first);
    PutVersionText(body, entry.second);
  }
  return body;
}

std::string CheckCodeVersions(const DeviceConfig& config) {
  if (config.codeVersions.size() > kMaxEntries) return "more than 50 code-versions entries";
  for (const auto& entry : config.codeVersions) {
    if (entry.first.size() > kTextWidth || entry.first.find('\0') != std::string::npos) {
      return "code-versions description \"" + entry.first + "\" is longer than 20 characters or holds a NUL";
    }
    if (entry.second.size() >= kTextWidth || entry.second.find('\0') != std::string::npos) {
      return "code-versions version \"" + entry.second + "\" is longer than 19 characters or holds a NUL";
    }
  }
  return std::string();
}

}  // namespace kivo::device
