#include "protocol/message_buffer.h"

#include "base/bytes.h"

namespace kivo::protocol {

void MessageBuffer::Append(const void* data, size_t length) {
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + length);
}

void MessageBuffer::AppendU16(uint16_t value) {
  uint8_t b[2];
  base::StoreU16(b, value);
  Append(b, sizeof b);
}

void MessageBuffer::AppendU32(uint32_t value) {
  uint8_t b[4];
  base::StoreU32(b, value);
  Append(b, sizeof b);
}

}  // namespace kivo::protocol
