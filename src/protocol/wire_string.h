// Names as they cross the interface (CountedString: counted UTF-16) and as
// they travel in messages (WireString: u16 byte count, then UTF-8 bytes).
//
// Both conversions are strict (base/utf8.h): unpaired surrogates, overlong or
// truncated UTF-8, encoded surrogates and code points above U+10FFFF are
// errors.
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

// Checks a caller's string, in this order: present; Buffer present or Length
// 0; (lax form stops here) Length <= MaximumLength; well-formed UTF-16; UTF-8
// length within limit; Length even; no NUL unit.
bool ValidateCountedString(const CountedString* string, bool strict, uint32_t limit);

// UTF-8 bytes the string's text needs; 0 when it cannot be converted.
uint32_t Utf8Length(const CountedString* string);

// Appends the string as a WireString. Malformed text, or text needing more
// than 64 bytes, appends nothing and marks the buffer failed: callers
// validated beforehand, so such a request must not be sent (BuildRequest
// refuses it).
void WriteWireString(MessageBuffer& buffer, const CountedString* string);

// Reads the WireString at the reader's position into dest:
//   kSuccess         dest written, the reader moved past the WireString;
//   kBufferTooSmall  dest has no Buffer or too small a MaximumLength: dest->Length
//                    untouched, the reader not moved;
//   kGeneralFailure  the WireString runs past the end (malformed): nothing written,
//                    the reader not moved.
// Text that is not well-formed UTF-8 reads as the empty string.
ResultCode ReadWireString(base::ByteReader& reader, CountedString* dest);

}  // namespace kivo::protocol
