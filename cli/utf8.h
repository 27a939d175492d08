// kivo's text is UTF-8 from end to end: the command line, its files, the
// library's interface (its Utf8 functions) and the output. The library takes
// every name, identity string and password as NUL-terminated UTF-8 and
// refuses text that is not well-formed, so kivo checks what it will hand
// over first and says which value is wrong. A NUL byte inside would cut the
// text short without a word (a password file can hold one, a TOML string can
// write one as \u0000), so it is refused too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivolib.h"

namespace kivo::cli {

// The code point of the UTF-8 sequence at the start of text (size > 0
// bytes) and its length; 0 when it is not well-formed UTF-8 (cut short,
// overlong, a surrogate or beyond U+10FFFF).
size_t DecodeUtf8(const char* text, size_t size, uint32_t* cp);

// Why size bytes at text cannot go to the library as they are: null when
// they can, else the end of a sentence about the value ("is not valid
// UTF-8", "holds a NUL byte ...").
const char* LibraryTextProblem(const char* text, size_t size);
inline const char* LibraryTextProblem(const std::string& text) {
  return LibraryTextProblem(text.data(), text.size());
}

// A buffer for text the library returns (a name, an application
// attribute). It has room for the longest text a device's response can
// carry, not only for the names kivo would set: a listing shows what
// another client named a block, and a longer name than kivo allows must not
// make the whole listing fail.
class ReturnedText {
 public:
  ReturnedText() : buffer_(KIVOLIB_DEVICE_TEXT_MAX_UTF8 + 1, '\0') {}
  char* data() { return buffer_.data(); }
  uint32_t capacity() const { return static_cast<uint32_t>(buffer_.size()); }
  // The text up to its NUL ("" until the library wrote it).
  std::string str() const { return std::string(buffer_.data()); }

 private:
  std::vector<char> buffer_;
};

}  // namespace kivo::cli
