// Caller memory with canaries: a heap block of exactly the capacity the
// caller announces, between two guard areas, everything filled with known
// bytes. After a call the guards must be intact (nothing was written around
// the caller's buffer) and the bytes past what the library reported must
// still hold the fill (nothing was written past what it says it wrote).
// AddressSanitizer catches a write past the whole block; the guards catch a
// write that stays inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kivo::fuzz {

constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kFillByte = 0x5A;
constexpr size_t kGuardSize = 32;

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t capacity) : capacity_(capacity), block_(capacity + 2 * kGuardSize) {
    std::memset(block_.data(), kGuardByte, kGuardSize);
    std::memset(block_.data() + kGuardSize, kFillByte, capacity);
    std::memset(block_.data() + kGuardSize + capacity, kGuardByte, kGuardSize);
  }

  uint8_t* data() { return block_.data() + kGuardSize; }
  size_t capacity() const { return capacity_; }

  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (block_[i] != kGuardByte || block_[kGuardSize + capacity_ + i] != kGuardByte) return false;
    }
    return true;
  }
  // Whether bytes [from, capacity) still hold the fill.
  bool UntouchedFrom(size_t from) const {
    for (size_t i = from; i < capacity_; ++i) {
      if (block_[kGuardSize + i] != kFillByte) return false;
    }
    return true;
  }

 private:
  size_t capacity_;
  std::vector<uint8_t> block_;
};

// A u32 output with guards and a known starting value: the library may
// write the word and nothing around it.
class GuardedWord {
 public:
  explicit GuardedWord(uint32_t initial = 0x5A5A5A5Au) : buffer_(4), initial_(initial) { *get() = initial; }
  uint32_t* get() { return reinterpret_cast<uint32_t*>(buffer_.data()); }
  uint32_t value() { return *get(); }
  bool Unchanged() { return value() == initial_; }
  bool GuardsIntact() const { return buffer_.GuardsIntact(); }

 private:
  GuardedBuffer buffer_;
  uint32_t initial_;
};

}  // namespace kivo::fuzz
