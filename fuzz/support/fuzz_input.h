// Reading a fuzz input as the targets lay it out: a few fixed bytes that
// choose what to do (always present: missing bytes read as zero, so every
// input means something), then a series of length-prefixed records (u16
// little-endian count, then the bytes; a record cut short by the end of the
// input keeps what there is). The same layout is written by make_seeds, so
// the committed seeds and the fuzzer agree on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace kivo::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : view_(data, size) {}

  uint8_t U8() {
    uint8_t v = 0;
    view_.U8At(position_, &v);
    position_ += 1;
    return v;
  }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }

  bool AtEnd() const { return position_ >= view_.size(); }

  // The next record, or false at the end of the input.
  bool Record(base::ByteView* out) {
    if (AtEnd()) return false;
    const size_t length = U16();
    const size_t start = position_ < view_.size() ? position_ : view_.size();
    const size_t available = view_.size() - start;
    const size_t taken = length < available ? length : available;
    view_.Sub(start, taken, out);
    position_ = start + taken;
    return true;
  }

  // Everything not read yet.
  base::ByteView Rest() const {
    base::ByteView rest;
    if (position_ < view_.size()) view_.Sub(position_, view_.size() - position_, &rest);
    return rest;
  }

 private:
  base::ByteView view_;
  size_t position_ = 0;
};

// Writes inputs in the same layout (for make_seeds).
class InputWriter {
 public:
  InputWriter& U8(uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  InputWriter& U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    return U8(static_cast<uint8_t>(v >> 8));
  }
  InputWriter& U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    return U16(static_cast<uint16_t>(v >> 16));
  }
  InputWriter& Raw(const std::vector<uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  InputWriter& Record(const std::vector<uint8_t>& bytes) {
    U16(static_cast<uint16_t>(bytes.size()));
    return Raw(bytes);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace kivo::fuzz
