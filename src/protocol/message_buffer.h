// MessageBuffer: the growable byte buffer in which one request is assembled.
//
// Callers create it with the session's MaxMessageSize as its capacity, so a
// request that can be sent never grows it (one allocation per request).
// Appending may throw std::bad_alloc; the C layer turns that into a result
// code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::protocol {

class MessageBuffer {
 public:
  explicit MessageBuffer(size_t capacity) { bytes_.reserve(capacity); }

  void Append(const void* data, size_t length);
  void AppendZeros(size_t length) { bytes_.insert(bytes_.end(), length, 0); }
  void AppendU16(uint16_t value);
  void AppendU32(uint32_t value);

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  size_t capacity() const { return bytes_.capacity(); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace kivo::protocol
