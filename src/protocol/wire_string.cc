#include "protocol/wire_string.h"

#include "base/utf8.h"

namespace kivo::protocol {

bool ValidateCountedString(const CountedString* string, bool strict, uint32_t limit) {
  if (string == nullptr) return false;
  if (string->Buffer == nullptr && string->Length != 0) return false;
  if (!strict) return true;
  if (string->Length > string->MaximumLength) return false;
  if (string->Length % 2 != 0) return false;  // well-formed UTF-16 needs whole units
  const size_t count = string->Length / 2u;
  if (!base::IsWellFormedUtf16(string->Buffer, count)) return false;
  if (Utf8Length(string) > limit) return false;
  for (size_t i = 0; i < count; ++i) {
    if (string->Buffer[i] == 0) return false;
  }
  return true;
}

uint32_t Utf8Length(const CountedString* string) {
  if (string == nullptr || string->Length % 2 != 0) return 0;
  if (string->Buffer == nullptr) return 0;
  size_t n = 0;
  if (!base::EncodeUtf8(string->Buffer, string->Length / 2u, nullptr, 0, &n)) return 0;
  return static_cast<uint32_t>(n);
}

void WriteWireString(MessageBuffer& buffer, const CountedString* string) {
  uint8_t work[kMaxWireStringBytes];
  size_t n = 0;
  const bool writable = string != nullptr && string->Length % 2 == 0 &&
                        (string->Buffer != nullptr || string->Length == 0) &&
                        (string->Length == 0 || base::EncodeUtf8(string->Buffer, string->Length / 2u, work, sizeof work, &n));
  if (!writable) {
    buffer.MarkFailed();
    return;
  }
  buffer.AppendU16(static_cast<uint16_t>(n));
  buffer.Append(work, n);
}

ResultCode ReadWireString(base::ByteReader& reader, CountedString* dest) {
  base::ByteReader ahead = reader;  // the caller's reader moves only on success
  base::ByteView text;
  if (!ahead.U16Prefixed(&text)) return kGeneralFailure;
  size_t units = 0;
  if (!base::DecodeUtf8(text.data(), text.size(), nullptr, 0, &units)) units = 0;  // malformed reads as empty
  const size_t bytes = units * 2;
  if (dest->Buffer == nullptr || bytes > dest->MaximumLength) return kBufferTooSmall;
  if (units != 0 && !base::DecodeUtf8(text.data(), text.size(), dest->Buffer, dest->MaximumLength / 2u, &units)) {
    return kInternalError;  // counted above, so it fits
  }
  dest->Length = static_cast<uint16_t>(bytes);
  reader = ahead;
  return kSuccess;
}

}  // namespace kivo::protocol
