// Fuzz target: WireStrings and the UTF-8 / UTF-16 conversions behind every
// name that crosses the interface or a message.
//
// The input is read three ways at once:
//  - as a response holding a WireString, decoded by ReadWireString into a
//    caller's record between canaries, and compared with an independent
//    decoder written from the Unicode table of well-formed sequences;
//  - as UTF-8, decoded and encoded back (the round trip must give the same
//    bytes), with the counting and capacity forms agreeing;
//  - as UTF-16 units, validated and converted to UTF-8 and back, through
//    ValidateCountedString, WriteWireString and ReadWireString.
//
// Input: u8 mode (bit 0: the record has no Buffer), u16 MaximumLength, u16
// position of the WireString, then the data.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kivolib.h"
#include "platform/result.h"
#include "protocol/message_buffer.h"
#include "base/utf8.h"
#include "protocol/wire_string.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/guarded.h"

namespace {

using namespace kivo;

// ---- Reference decoder (Unicode, table of well-formed UTF-8 sequences) --------

bool InRange(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Decodes UTF-8 into UTF-16 units; false when not well-formed.
bool ReferenceDecode(const uint8_t* p, size_t n, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < n) {
    const uint8_t b0 = p[i];
    uint32_t cp = 0;
    size_t len = 0;
    auto cont = [&](size_t k, uint8_t lo, uint8_t hi) { return i + k < n && InRange(p[i + k], lo, hi); };
    if (b0 <= 0x7F) {
      cp = b0, len = 1;
    } else if (InRange(b0, 0xC2, 0xDF) && cont(1, 0x80, 0xBF)) {
      cp = b0 & 0x1Fu, len = 2;
    } else if ((b0 == 0xE0 && cont(1, 0xA0, 0xBF)) || (InRange(b0, 0xE1, 0xEC) && cont(1, 0x80, 0xBF)) ||
               (b0 == 0xED && cont(1, 0x80, 0x9F)) || (InRange(b0, 0xEE, 0xEF) && cont(1, 0x80, 0xBF))) {
      if (!cont(2, 0x80, 0xBF)) return false;
      cp = b0 & 0x0Fu, len = 3;
    } else if ((b0 == 0xF0 && cont(1, 0x90, 0xBF)) || (InRange(b0, 0xF1, 0xF3) && cont(1, 0x80, 0xBF)) ||
               (b0 == 0xF4 && cont(1, 0x80, 0x8F))) {
      if (!cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return false;
      cp = b0 & 0x07u, len = 4;
    } else {
      return false;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    if (cp >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

bool ReferenceWellFormedUtf16(const std::u16string& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// ---- The three readings -----------------------------------------------------------

void ReadAsWireString(uint8_t mode, uint16_t maximumLength, uint16_t position, base::ByteView data) {
  const bool noBuffer = (mode & 1) != 0;
  fuzz::GuardedBuffer memory(noBuffer ? 0 : maximumLength);
  CountedString dest;
  dest.Length = 3;  // odd: never a value the library writes
  dest.MaximumLength = maximumLength;
  dest.Buffer = noBuffer ? nullptr : reinterpret_cast<char16_t*>(memory.data());

  base::ByteReader reader(data);
  const bool reachable = reader.Skip(position);
  const size_t start = reader.Position();
  const ResultCode status = reachable ? protocol::ReadWireString(reader, &dest) : kGeneralFailure;
  const size_t next = reader.Position();
  FUZZ_CHECK(memory.GuardsIntact(), "canary around the name buffer overwritten");
  FUZZ_CHECK(dest.MaximumLength == maximumLength && dest.Buffer == (noBuffer ? nullptr : reinterpret_cast<char16_t*>(memory.data())),
             "record fields changed");

  uint16_t length = 0;
  base::ByteView text;
  const bool inside = data.U16At(position, &length) && data.Sub(size_t{position} + 2, length, &text);
  std::u16string expected;
  if (inside && !ReferenceDecode(text.data(), text.size(), &expected)) expected.clear();  // malformed: empty
  const ResultCode want = !inside                                                     ? kGeneralFailure
                          : noBuffer || expected.size() * 2 > maximumLength ? kBufferTooSmall
                                                                                      : kSuccess;
  FUZZ_CHECK(status == want, "status %u, expected %u", status, want);
  if (status != kSuccess) {
    FUZZ_CHECK(next == start && dest.Length == 3 && memory.UntouchedFrom(0), "record written on failure %u", status);
    return;
  }
  FUZZ_CHECK(next == size_t{position} + 2 + length, "next position %zu after a string of %u at %u", next, length,
             position);
  FUZZ_CHECK(dest.Length == expected.size() * 2, "Length %u, expected %zu", dest.Length, expected.size() * 2);
  FUZZ_CHECK(expected.empty() || std::memcmp(dest.Buffer, expected.data(), dest.Length) == 0, "decoded text differs");
  FUZZ_CHECK(memory.UntouchedFrom(dest.Length), "name buffer written past Length %u", dest.Length);
}

void ReadAsUtf8(base::ByteView data) {
  std::u16string expected;
  const bool valid = ReferenceDecode(data.data(), data.size(), &expected);
  size_t units = 12345;
  const bool counted = base::DecodeUtf8(data.data(), data.size(), nullptr, 0, &units);
  FUZZ_CHECK(counted == valid, "DecodeUtf8 says %d, the reference %d", counted, valid);
  std::u16string converted;
  FUZZ_CHECK(base::Utf8ToUtf16String(std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                                         &converted) == valid,
             "Utf8ToUtf16String disagrees");
  if (!valid) return;
  FUZZ_CHECK(units == expected.size() && converted == expected, "%zu units, expected %zu", units, expected.size());

  // Exact capacity succeeds, one unit less fails, and nothing is written
  // past what is reported.
  fuzz::GuardedBuffer out(units * 2);
  size_t written = 0;
  FUZZ_CHECK(base::DecodeUtf8(data.data(), data.size(), reinterpret_cast<char16_t*>(out.data()), units, &written) &&
                 written == units && std::memcmp(out.data(), expected.data(), units * 2) == 0,
             "decoding into the exact capacity");
  FUZZ_CHECK(out.GuardsIntact(), "canary overwritten by DecodeUtf8");
  if (units > 0) {
    fuzz::GuardedBuffer small((units - 1) * 2);
    FUZZ_CHECK(!base::DecodeUtf8(data.data(), data.size(), reinterpret_cast<char16_t*>(small.data()), units - 1,
                                     &written),
               "decoding into a capacity one unit short succeeded");
    FUZZ_CHECK(small.GuardsIntact(), "canary overwritten by DecodeUtf8 into a short buffer");
  }

  // Back to UTF-8: the same bytes.
  std::string back;
  FUZZ_CHECK(base::Utf16ToUtf8String(expected.data(), expected.size(), &back), "re-encoding failed");
  FUZZ_CHECK(back.size() == data.size() && (back.empty() || std::memcmp(back.data(), data.data(), data.size()) == 0),
             "round trip changed the bytes");
}

void ReadAsUtf16(base::ByteView data) {
  std::u16string units(data.size() / 2, u'\0');
  if (!units.empty()) std::memcpy(&units[0], data.data(), units.size() * 2);
  const bool wellFormed = ReferenceWellFormedUtf16(units);
  FUZZ_CHECK(base::IsWellFormedUtf16(units.data(), units.size()) == wellFormed, "IsWellFormedUtf16 disagrees");
  size_t n = 0;
  FUZZ_CHECK(base::EncodeUtf8(units.data(), units.size(), nullptr, 0, &n) == wellFormed,
             "EncodeUtf8 accepts what is not well-formed, or the reverse");

  CountedString s;
  s.Length = static_cast<uint16_t>(units.size() * 2 > 0xFFFE ? 0xFFFE : units.size() * 2);
  s.MaximumLength = s.Length;
  s.Buffer = units.empty() ? nullptr : &units[0];
  const size_t count = s.Length / 2u;
  const bool prefixWellFormed = ReferenceWellFormedUtf16(units.substr(0, count));
  size_t prefixBytes = 0;
  if (prefixWellFormed) base::EncodeUtf8(units.data(), count, nullptr, 0, &prefixBytes);
  FUZZ_CHECK(protocol::Utf8Length(&s) == (prefixWellFormed ? prefixBytes : 0), "Utf8Length disagrees");
  bool hasNul = false;
  for (size_t i = 0; i < count; ++i) hasNul = hasNul || units[i] == 0;
  for (uint32_t limit : {protocol::kGroupNameLimit, protocol::kBlockNameLimit, protocol::kIdentityStringLimit}) {
    const bool valid = prefixWellFormed && prefixBytes <= limit && !hasNul;
    FUZZ_CHECK(protocol::ValidateCountedString(&s, true, limit) == valid, "ValidateCountedString, limit %u", limit);
  }
  if (!wellFormed) return;

  std::string utf8;
  FUZZ_CHECK(base::Utf16ToUtf8String(units.data(), units.size(), &utf8) && utf8.size() == n, "conversion");
  std::u16string back;
  FUZZ_CHECK(base::Utf8ToUtf16String(utf8, &back) && back == units, "UTF-16 round trip changed the text");

  // A name the library would send travels as a WireString and reads back
  // unchanged.
  if (!protocol::ValidateCountedString(&s, true, protocol::kIdentityStringLimit)) return;
  protocol::MessageBuffer buffer(2 + protocol::kMaxWireStringBytes);
  protocol::WriteWireString(buffer, &s);
  FUZZ_CHECK(buffer.size() == 2 + protocol::Utf8Length(&s), "WireString of %zu bytes", buffer.size());
  std::u16string read(count, u'\0');
  CountedString dest{0, s.Length, read.empty() ? nullptr : &read[0]};
  if (dest.Buffer == nullptr) {
    static char16_t none;
    dest.Buffer = &none;
  }
  base::ByteReader reader(base::ByteView(buffer.data(), buffer.size()));
  const ResultCode status = protocol::ReadWireString(reader, &dest);
  const size_t next = reader.Position();
  FUZZ_CHECK(status == kSuccess && next == buffer.size() && dest.Length == s.Length && read == units.substr(0, count),
             "WireString round trip: status %u", status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8();
  const uint16_t maximumLength = in.U16();
  const uint16_t position = in.U16();
  const base::ByteView rest = in.Rest();
  ReadAsWireString(mode, maximumLength, position, rest);
  ReadAsUtf8(rest);
  ReadAsUtf16(rest);
  return 0;
}
