// Text at the library's interface is UTF-16; kivo's command line and output
// are UTF-8. These helpers convert between the two and hold the library's
// CountedString records together with the storage they point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kivolib.h"
#include "secret_memory.h"

namespace kivo::cli {

// The code point of the UTF-8 sequence at the start of text (size > 0
// bytes) and its length; 0 when it is not well-formed UTF-8 (cut short,
// overlong, a surrogate or beyond U+10FFFF).
size_t DecodeUtf8(const char* text, size_t size, uint32_t* cp);

// Converts size bytes of UTF-8 at in into out, which has room for size
// units (never too few); the number of units written, or kNotUtf8.
constexpr size_t kNotUtf8 = static_cast<size_t>(-1);
size_t Utf8ToUtf16(const char* in, size_t size, char16_t* out);

// False for input that is not well-formed UTF-8 (out is then unspecified).
bool Utf8ToUtf16(const std::string& in, std::u16string* out);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const KIVOLIB_CHAR16* text, size_t units);

// An input string for the library: the UTF-16 text and a CountedString over it.
class CountedText {
 public:
  // text must be well-formed UTF-8 (checked by the caller with Utf8ToUtf16).
  explicit CountedText(const std::string& utf8);
  CountedText(const CountedText&) = delete;
  CountedText& operator=(const CountedText&) = delete;

  const CountedString* get() const { return &counted_; }

 private:
  std::u16string text_;
  CountedString counted_{};
};

// An output string for the library: a buffer of fixed capacity.
class TextBuffer {
 public:
  explicit TextBuffer(size_t capacityUnits);
  CountedString* get() { return &counted_; }
  std::string Utf8() const { return Utf16ToUtf8(buffer_.data(), counted_.Length / 2); }

 private:
  std::vector<KIVOLIB_CHAR16> buffer_;
  CountedString counted_{};
};

// A UTF-16 secret (a password) in SecretMemory: never in a core dump, wiped
// when it is cleared or goes away. Hold it only for the call that needs it.
class SecretText {
 public:
  SecretText() = default;
  // Converts size bytes of UTF-8 at utf8 (the caller wipes its own copy).
  // False (and nothing kept) when it is not well-formed UTF-8.
  bool Assign(const char* utf8, size_t size);
  void Clear();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  bool empty() const { return memory_ == nullptr; }
  // NUL-terminated, or null when no secret is held.
  const KIVOLIB_CHAR16* c_str() const {
    return memory_ ? static_cast<const KIVOLIB_CHAR16*>(memory_->data()) : nullptr;
  }

 private:
  std::unique_ptr<SecretMemory> memory_;
};

// Overwrites size bytes in a way the compiler does not remove.
void Wipe(void* data, size_t size);

}  // namespace kivo::cli
