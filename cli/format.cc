// Number parsing and human-readable formatting for kivo.
#include "format.h"

#include <cctype>
#include <cstdio>

#include "utf8.h"

namespace kivo::cli {
namespace {

// Parses the leading digits of text (decimal, or hex after 0x) into *value,
// refusing more than 32 bits; returns the number of characters used, 0 when
// there is no number.
size_t ParseLeadingU32(const std::string& text, uint32_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  const size_t start = i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      break;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (v > 0xFFFFFFFFull) return 0;
  }
  if (i == start) return 0;
  *value = static_cast<uint32_t>(v);
  return i;
}

std::string Escape(unsigned value, int digits, char kind) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%c%0*X", kind, digits, value);
  return buf;
}

bool Unsafe(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C || cp == 0x2028 ||
         cp == 0x2029;
}

std::string EscapeText(const std::string& text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(text.data() + i, text.size() - i, &cp);
    if (n == 0) {
      out += Escape(static_cast<unsigned char>(text[i]), 2, 'x');
      ++i;
      continue;
    }
    if (!Unsafe(cp) || (keepLines && (cp == '\n' || cp == '\t'))) {
      out.append(text, i, n);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      out += Escape(cp, 2, 'x');
    } else {
      out += Escape(cp, 4, 'u');
    }
    i += n;
  }
  return out;
}

}  // namespace

bool ParseU32(const std::string& text, uint32_t* value) {
  uint32_t v = 0;
  const size_t used = ParseLeadingU32(text, &v);
  if (used == 0 || used != text.size()) return false;
  *value = v;
  return true;
}

SizeParse ReadSize(const std::string& text, uint32_t* value) {
  uint32_t number = 0;
  const size_t used = ParseLeadingU32(text, &number);
  if (used == 0) {
    // Digits that do not parse ran past 32 bits (a "0x" without hex digits
    // is no number at all).
    const bool hexWithoutDigits = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                                  !std::isxdigit(static_cast<unsigned char>(text[2]));
    const bool digits = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
    return digits && !hexWithoutDigits ? SizeParse::kTooLarge : SizeParse::kMalformed;
  }
  std::string unit = text.substr(used);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  uint64_t factor;
  if (unit.empty() || unit == "B") {
    factor = 1;
  } else if (unit == "K" || unit == "KB" || unit == "KIB") {
    factor = 1024;
  } else if (unit == "M" || unit == "MB" || unit == "MIB") {
    factor = 1024 * 1024;
  } else if (unit == "G" || unit == "GB" || unit == "GIB") {
    factor = 1024ull * 1024 * 1024;
  } else {
    return SizeParse::kMalformed;
  }
  const uint64_t bytes = static_cast<uint64_t>(number) * factor;
  if (bytes > 0xFFFFFFFFull) return SizeParse::kTooLarge;
  *value = static_cast<uint32_t>(bytes);
  return SizeParse::kOk;
}

bool ParseSize(const std::string& text, uint32_t* value) { return ReadSize(text, value) == SizeParse::kOk; }

std::string SizeOptionProblem(const std::string& option, const std::string& text, bool zeroAllowed,
                              uint32_t* value) {
  switch (ReadSize(text, value)) {
    case SizeParse::kMalformed:
      return option + " " + text + " is not a size (a number of bytes, or one with K, M or G)";
    case SizeParse::kTooLarge:
      return option + " " + text + " is too large: sizes go up to 4294967295 bytes, 1 byte under 4 GiB";
    case SizeParse::kOk:
      break;
  }
  if (*value == 0 && !zeroAllowed) return option + " " + text + " is zero: a block holds at least 1 byte";
  return "";
}

std::string HumanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  // Whole numbers print without a fraction ("4 KiB"), others with one digit.
  if (v == static_cast<double>(static_cast<uint64_t>(v))) {
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(v), kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  }
  return buf;
}

std::string HumanSizeWithBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return HumanSize(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string FormatGuid(const uint8_t b[16]) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

std::string Base64(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const uint32_t n = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string Printable(const std::string& text) { return EscapeText(text, false); }

std::string TerminalSafe(const std::string& text) { return EscapeText(text, true); }

std::string Hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

}  // namespace kivo::cli
