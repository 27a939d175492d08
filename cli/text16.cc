// UTF-8 <-> UTF-16 conversion and the library's string records.
#include "text16.h"

#include <cstring>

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

size_t Utf8ToUtf16(const char* in, size_t size, char16_t* out) {
  size_t units = 0;
  for (size_t i = 0; i < size;) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(in + i, size - i, &cp);
    if (n == 0) return kNotUtf8;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[units++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[units++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[units++] = static_cast<char16_t>(cp);
    }
    i += n;
  }
  return units;
}

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  // A UTF-8 sequence never has fewer bytes than its UTF-16 form has units.
  out->assign(in.size(), u'\0');
  const size_t units = in.empty() ? 0 : Utf8ToUtf16(in.data(), in.size(), &(*out)[0]);
  if (units == kNotUtf8) {
    out->clear();
    return false;
  }
  out->resize(units);
  return true;
}

std::string Utf16ToUtf8(const KIVOLIB_CHAR16* text, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

CountedText::CountedText(const std::string& utf8) {
  Utf8ToUtf16(utf8, &text_);
  // Names are limited to a few dozen bytes long before this could overflow;
  // the cap only keeps the record consistent for absurd input.
  const size_t bytes = text_.size() * 2 > 0xFFFE ? 0xFFFE : text_.size() * 2;
  counted_.Length = static_cast<uint16_t>(bytes);
  counted_.MaximumLength = static_cast<uint16_t>(bytes);
  counted_.Buffer = text_.empty() ? nullptr : &text_[0];
}

TextBuffer::TextBuffer(size_t capacityUnits) : buffer_(capacityUnits) {
  counted_.Length = 0;
  counted_.MaximumLength = static_cast<uint16_t>(capacityUnits * 2);
  counted_.Buffer = buffer_.data();
}

bool SecretText::Assign(const char* utf8, size_t size) {
  Clear();
  auto memory = std::make_unique<SecretMemory>((size + 1) * sizeof(KIVOLIB_CHAR16));
  auto* units = static_cast<KIVOLIB_CHAR16*>(memory->data());
  const size_t n = size == 0 ? 0 : Utf8ToUtf16(utf8, size, units);
  if (n == kNotUtf8) return false;  // the memory is wiped as it goes
  units[n] = 0;
  memory_ = std::move(memory);
  return true;
}

void SecretText::Clear() { memory_.reset(); }

SecretText::~SecretText() = default;

void Wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace kivo::cli
