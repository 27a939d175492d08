// Parameter reading and name checks of the device.
#include "device/message_reader.h"

#include "protocol/wire_string.h"

namespace kivo::device {

bool ParamReader::U32(uint32_t* out) {
  if (!view_.U32At(position_, out)) return false;
  position_ += 4;
  return true;
}

bool ParamReader::WireString(std::string* out) {
  uint16_t length = 0;
  base::ByteView text;
  if (!view_.U16At(position_, &length) || !view_.Sub(position_ + 2, length, &text)) return false;
  out->assign(reinterpret_cast<const char*>(text.data()), text.size());
  position_ += 2 + static_cast<size_t>(length);
  return true;
}

bool ParamReader::Bytes(size_t length, base::ByteView* out) {
  if (!view_.Sub(position_, length, out)) return false;
  position_ += length;
  return true;
}

bool IsValidName(const std::string& utf8, size_t limit) {
  if (utf8.size() > limit || utf8.find('\0') != std::string::npos) return false;
  size_t units = 0;
  return protocol::DecodeUtf8(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), nullptr, 0, &units);
}

}  // namespace kivo::device
