#include "base/utf8.h"

namespace kivo::base {

namespace {
bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

bool NextUtf16(const char16_t* units, size_t count, size_t* i, uint32_t* cp) {
  const uint32_t u = units[*i];
  if (!IsSurrogate(u)) {
    *cp = u;
    *i += 1;
    return true;
  }
  if (IsLowSurrogate(u) || *i + 1 >= count || !IsLowSurrogate(units[*i + 1])) {
    *i += 1;
    return false;
  }
  *cp = 0x10000 + ((u - 0xD800) << 10) + (units[*i + 1] - 0xDC00u);
  *i += 2;
  return true;
}

size_t EncodeCodePoint(uint32_t cp, uint8_t out[kMaxUtf8Sequence]) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

bool IsWellFormedUtf16(const char16_t* units, size_t count) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < count) {
    if (!NextUtf16(units, count, &i, &cp)) return false;
  }
  return true;
}

bool EncodeUtf8(const char16_t* units, size_t count, uint8_t* out, size_t capacity, size_t* written) {
  size_t n = 0;
  size_t i = 0;
  while (i < count) {
    uint32_t cp = 0;
    if (!NextUtf16(units, count, &i, &cp)) return false;
    uint8_t b[kMaxUtf8Sequence];
    const size_t len = EncodeCodePoint(cp, b);
    if (out != nullptr) {
      if (len > capacity - n) return false;
      for (size_t k = 0; k < len; ++k) out[n + k] = b[k];
    }
    n += len;
  }
  *written = n;
  return true;
}

bool DecodeUtf8(const uint8_t* bytes, size_t length, char16_t* out, size_t capacity, size_t* units) {
  size_t n = 0;
  size_t i = 0;
  while (i < length) {
    uint32_t b0 = bytes[i];
    uint32_t cp;
    size_t need;
    if (b0 < 0x80) {
      cp = b0;
      need = 0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      need = 2;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      need = 3;
    } else {
      return false;  // continuation byte out of place, 0xC0/0xC1, 0xF5 and above
    }
    if (need > length - i - 1) return false;  // cut off by the end of the text
    for (size_t k = 1; k <= need; ++k) {
      uint32_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      if (k == 1) {
        if (b0 == 0xE0 && c < 0xA0) return false;  // overlong
        if (b0 == 0xED && c > 0x9F) return false;  // encoded surrogate
        if (b0 == 0xF0 && c < 0x90) return false;  // overlong
        if (b0 == 0xF4 && c > 0x8F) return false;  // above U+10FFFF
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    i += need + 1;
    size_t take = cp > 0xFFFF ? 2 : 1;
    if (out != nullptr) {
      if (take > capacity - n) return false;
      if (take == 2) {
        uint32_t v = cp - 0x10000;
        out[n] = static_cast<char16_t>(0xD800 + (v >> 10));
        out[n + 1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
      } else {
        out[n] = static_cast<char16_t>(cp);
      }
    }
    n += take;
  }
  *units = n;
  return true;
}

bool Utf16ToUtf8String(const char16_t* units, size_t count, std::string* out) {
  size_t n = 0;
  if (!EncodeUtf8(units, count, nullptr, 0, &n)) return false;
  std::string s(n, '\0');
  if (n != 0 && !EncodeUtf8(units, count, reinterpret_cast<uint8_t*>(&s[0]), n, &n)) return false;
  *out = std::move(s);
  return true;
}

bool Utf8ToUtf16String(const std::string& text, std::u16string* out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = 0;
  if (!DecodeUtf8(bytes, text.size(), nullptr, 0, &n)) return false;
  std::u16string s(n, u'\0');
  if (n != 0 && !DecodeUtf8(bytes, text.size(), &s[0], n, &n)) return false;
  *out = std::move(s);
  return true;
}

}  // namespace kivo::base
