// Parameter reading and name checks of the device.
#include "device/message_reader.h"

#include "base/utf8.h"

namespace kivo::device {

bool ParamReader::WireString(std::string* out) {
  base::ByteView text;
  if (!reader_.U16Prefixed(&text)) return false;
  out->assign(reinterpret_cast<const char*>(text.data()), text.size());
  return true;
}

bool IsValidName(const std::string& utf8, size_t limit) {
  if (utf8.size() > limit || utf8.find('\0') != std::string::npos) return false;
  size_t units = 0;
  return base::DecodeUtf8(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), nullptr, 0, &units);
}

}  // namespace kivo::device
