// Names as they cross the interface (CountedString: counted UTF-16) and as
// they travel in messages (WireString: u16 byte count, then UTF-8 bytes).
//
// Both conversions are strict: unpaired surrogates, overlong or truncated
// UTF-8, encoded surrogates and code points above U+10FFFF are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kivolib.h"
#include "platform/result.h"
#include "base/bytes.h"
#include "protocol/message_buffer.h"

namespace kivo::protocol {

// Longest text a WireString built by the library carries, in UTF-8 bytes.
constexpr size_t kMaxWireStringBytes = 64;

// Per-kind name limits in UTF-8 bytes.
constexpr uint32_t kIdentityStringLimit = 64;
constexpr uint32_t kBlockNameLimit = 32;
constexpr uint32_t kGroupNameLimit = 16;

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

// Convenience conversions for tools and tests; false on malformed input.
bool Utf16ToUtf8String(const char16_t* units, size_t count, std::string* out);
bool Utf8ToUtf16String(const std::string& text, std::u16string* out);

// Checks a caller's string, in this order: present; Buffer present or Length
// 0; (lax form stops here) Length <= MaximumLength; well-formed UTF-16; UTF-8
// length within limit; Length even; no NUL unit.
bool ValidateCountedString(const CountedString* string, bool strict, uint32_t limit);

// UTF-8 bytes the string's text needs; 0 when it cannot be converted.
uint32_t Utf8Length(const CountedString* string);

// Appends the string as a WireString. Malformed text, or text needing more
// than 64 bytes, appends nothing: callers validated beforehand and counted
// 2 + Utf8Length in the expected request size, so a refusal here surfaces as
// a size mismatch in BuildRequest.
void WriteWireString(MessageBuffer& buffer, const CountedString* string);

// Reads the WireString at position in data into dest. Returns the position
// after it and sets *status to kSuccess on success. Sets *status to kBufferTooSmall and returns
// position unchanged when dest has no Buffer or too small a MaximumLength
// (dest->Length untouched). A WireString that runs past the end of data is
// malformed: *status kGeneralFailure, position unchanged, nothing written. Text that is
// not well-formed UTF-8 reads as the empty string.
size_t ReadWireString(ResultCode* status, CountedString* dest, base::ByteView data, size_t position);

}  // namespace kivo::protocol
