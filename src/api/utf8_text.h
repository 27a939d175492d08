// The one place where the UTF-8 variants of the exports meet the UTF-16
// originals. A variant converts its caller's text with Utf8Input, hands the
// result to the same internal path as its original, and turns the text that
// path returns into the caller's buffer with Utf8Output. Because the original
// does all the checking, both give the same result code in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kivolib.h"
#include "platform/result.h"

namespace kivo::api {

// A caller's NUL-terminated UTF-8 text as UTF-16 with storage of its own,
// wiped when the holder ends (it may hold a password). Conversion is strict
// (base/utf8.h). Text that is not well-formed, or a name too long for a
// CountedString, gives no string at all: the original then refuses the null
// argument with 4099 exactly where it checks that argument, which is where it
// would have refused an invalid name.
class Utf8Input {
 public:
  explicit Utf8Input(const char* text);
  ~Utf8Input();
  Utf8Input(const Utf8Input&) = delete;
  Utf8Input& operator=(const Utf8Input&) = delete;

  // The text as a counted string; null when the caller passed null or the
  // text was refused.
  const CountedString* Counted() const { return countable_ ? &counted_ : nullptr; }
  // The text NUL-terminated, for credentials; null likewise.
  const char16_t* Terminated() const { return converted_ ? units_.get() : nullptr; }
  // False only when text was given and could not be converted. Credentials
  // need it: a null user name or password can be a valid choice.
  bool WellFormed() const { return !given_ || converted_; }

 private:
  bool given_ = false;
  bool converted_ = false;
  bool countable_ = false;  // converted, and short enough for a CountedString
  size_t count_ = 0;        // UTF-16 units, without the NUL
  size_t storage_ = 0;      // units allocated, all wiped at the end
  std::unique_ptr<char16_t[]> units_;
  CountedString counted_{};
};

// Room for any text a device's response can carry, as UTF-16, for an
// original to fill, and the delivery of that text as NUL-terminated UTF-8.
class Utf8Output {
 public:
  Utf8Output();
  Utf8Output(const Utf8Output&) = delete;
  Utf8Output& operator=(const Utf8Output&) = delete;

  // An empty record on the holder's storage, to put into the original's
  // record (MaximumLength covers KIVOLIB_DEVICE_TEXT_MAX_UTF8 units, as many
  // as a device's UTF-8 can decode to).
  CountedString Room() const;
  // Takes the text the original wrote into a record made by Room().
  void Take(const CountedString& filled);

  // True when buffer is there and holds the text and its NUL.
  bool FitsIn(const char* buffer, uint32_t capacity) const;
  // Writes the text and its NUL; only after FitsIn said yes.
  void WriteTo(char* buffer) const;
  // FitsIn, then WriteTo: kSuccess, or kBufferTooSmall with nothing written.
  ResultCode Deliver(char* buffer, uint32_t capacity) const;

 private:
  // UTF-8 bytes of the text without the NUL. Text that cannot be given as
  // NUL-terminated UTF-8 (a NUL the device put inside it) reads as empty, as
  // text that is not well-formed does in the original.
  size_t Utf8Bytes() const;
  std::unique_ptr<char16_t[]> units_;
  size_t count_ = 0;  // units of the text taken
};

}  // namespace kivo::api
