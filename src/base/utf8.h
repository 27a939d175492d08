// The library's one UTF-8 codec. Names cross the C interface as UTF-16 and
// travel in messages and HTTP credentials as UTF-8; every conversion goes
// through here.
//
// The conversions are strict: unpaired surrogates, overlong or truncated
// UTF-8, encoded surrogates and code points above U+10FFFF are errors. A
// caller that must carry on over malformed text (credentials handed to the
// HTTP client) does so itself, one code point at a time, with NextUtf16 and
// EncodeCodePoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo::base {

// Longest UTF-8 form of one code point.
constexpr size_t kMaxUtf8Sequence = 4;

// Reads the code point starting at units[*i] (of count units). False for an
// unpaired surrogate, *i then moved past that one unit and *cp untouched.
bool NextUtf16(const char16_t* units, size_t count, size_t* i, uint32_t* cp);

// Writes the UTF-8 form of cp (at most U+10FFFF, no surrogate) to out and
// returns its length, 1 to 4.
size_t EncodeCodePoint(uint32_t cp, uint8_t out[kMaxUtf8Sequence]);

// True when the count units at units form well-formed UTF-16.
bool IsWellFormedUtf16(const char16_t* units, size_t count);

// Encodes count UTF-16 units as UTF-8. With out null only counts. Returns
// false for malformed text or when more than capacity bytes are needed;
// *written receives the byte count on success.
bool EncodeUtf8(const char16_t* units, size_t count, uint8_t* out, size_t capacity, size_t* written);

// Decodes length UTF-8 bytes into UTF-16 units. With out null only counts.
// Returns false for text that is not well-formed or does not fit in capacity
// units; *units receives the unit count on success.
bool DecodeUtf8(const uint8_t* bytes, size_t length, char16_t* out, size_t capacity, size_t* units);

// Whole-string conversions for tools and tests; false on malformed input,
// *out then untouched.
bool Utf16ToUtf8String(const char16_t* units, size_t count, std::string* out);
bool Utf8ToUtf16String(const std::string& text, std::u16string* out);

}  // namespace kivo::base
