// MessageBuffer: the growable byte buffer in which one request is assembled.
//
// Callers create it with the session's MaxMessageSize as its capacity, so a
// request that can be sent never grows it (one allocation per request).
// Appending may throw std::bad_alloc; the C layer turns that into a result
// code. A builder that cannot write its part (a name that does not convert)
// marks the buffer failed instead of leaving a short request behind, and
// BuildRequest refuses a failed buffer: the request's size is always what
// was written, never a figure stated beside the builder.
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

  // Marks the request as one that must not be sent; it stays so.
  void MarkFailed() { failed_ = true; }
  bool failed() const { return failed_; }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  size_t capacity() const { return bytes_.capacity(); }

 private:
  std::vector<uint8_t> bytes_;
  bool failed_ = false;
};

}  // namespace kivo::protocol
