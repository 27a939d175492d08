// Little-endian byte layouts, read and written only through bounds-checked
// helpers: no parser in the library, the emulator or the tools indexes raw
// message memory directly. This folder sits below every layer, so the
// transport, the local channel and the protocol all use these same helpers.
//
// ByteView is a non-owning view of received bytes. Every accessor takes an
// offset from the start of the view and answers false (leaving the output
// untouched) when the field does not lie wholly inside it.
//
// ByteReader reads a view in order, the way a message is laid out: each read
// answers false rather than step past the end (and then moves nothing), and
// AtEnd tells whether the bytes had exactly the size the reader consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Lists of u32 entries are copied between messages and callers' arrays as
// they stand, which is right only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "messages are little-endian");

namespace kivo::base {

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, size_t size) : data_(data), size_(data == nullptr ? 0 : size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // True when [offset, offset + length) lies inside the view.
  bool Has(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

  bool U8At(size_t offset, uint8_t* out) const {
    if (!Has(offset, 1)) return false;
    *out = data_[offset];
    return true;
  }
  bool U16At(size_t offset, uint16_t* out) const {
    if (!Has(offset, 2)) return false;
    *out = LoadU16(data_ + offset);
    return true;
  }
  bool U32At(size_t offset, uint32_t* out) const {
    if (!Has(offset, 4)) return false;
    *out = LoadU32(data_ + offset);
    return true;
  }
  // The sub-view [offset, offset + length), or false when it is not inside.
  bool Sub(size_t offset, size_t length, ByteView* out) const {
    if (!Has(offset, length)) return false;
    *out = ByteView(data_ + offset, length);
    return true;
  }
  bool CopyOut(size_t offset, void* dest, size_t length) const {
    if (!Has(offset, length)) return false;
    if (length != 0) std::memcpy(dest, data_ + offset, length);
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class ByteReader {
 public:
  explicit ByteReader(ByteView view) : view_(view) {}

  bool U8(uint8_t* out) { return Advance(view_.U8At(position_, out), 1); }
  bool U16(uint16_t* out) { return Advance(view_.U16At(position_, out), 2); }
  bool U32(uint32_t* out) { return Advance(view_.U32At(position_, out), 4); }
  // The next length bytes as a view of their own.
  bool Bytes(size_t length, ByteView* out) { return Advance(view_.Sub(position_, length, out), length); }
  bool CopyOut(void* dest, size_t length) { return Advance(view_.CopyOut(position_, dest, length), length); }
  bool Skip(size_t length) { return Advance(view_.Has(position_, length), length); }
  // A u16 byte count, then that many bytes (returned as a view): both or
  // neither are consumed.
  bool U16Prefixed(ByteView* out) {
    uint16_t length = 0;
    if (!view_.U16At(position_, &length) || !view_.Sub(position_ + 2, length, out)) return false;
    position_ += 2 + static_cast<size_t>(length);
    return true;
  }

  size_t Position() const { return position_; }
  size_t Remaining() const { return view_.size() - position_; }
  bool AtEnd() const { return position_ == view_.size(); }

 private:
  bool Advance(bool ok, size_t length) {
    if (ok) position_ += length;
    return ok;
  }
  ByteView view_;
  size_t position_ = 0;
};

}  // namespace kivo::base
