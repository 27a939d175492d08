// Checking UTF-8 before it goes to the library.
#include "utf8.h"

namespace kivo::cli {

size_t DecodeUtf8(const char* text, size_t size, uint32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(text[0]);
  uint32_t v = 0;
  size_t extra = 0;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    v = c & 0x1F;
    extra = 1;
  } else if ((c & 0xF0) == 0xE0) {
    v = c & 0x0F;
    extra = 2;
  } else if ((c & 0xF8) == 0xF0) {
    v = c & 0x07;
    extra = 3;
  } else {
    return 0;
  }
  if (extra >= size) return 0;  // sequence cut short
  for (size_t k = 1; k <= extra; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
  static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (v < kMinimum[extra] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return extra + 1;
}

const char* LibraryTextProblem(const char* text, size_t size) {
  bool nul = false;
  for (size_t i = 0; i < size;) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text + i, size - i, &cp);
    if (n == 0) return "is not valid UTF-8";
    nul = nul || cp == 0;
    i += n;
  }
  // Malformed text is the more common fault, so it is named first.
  if (nul) return "holds a NUL byte, which would cut it short";
  return nullptr;
}

}  // namespace kivo::cli
