// Parsing and formatting of authentication offers, and the constant-time
// comparison that every credential check of the roads goes through.
#include "roads/auth_schemes.h"

#include <cstring>

namespace kivo::roads {

namespace {

struct SchemeName {
  const char* name;
  uint32_t bits;
};

// Order of the formatted offer, which is also the order of the challenge
// headers: strongest first, the way servers usually list them.
constexpr SchemeName kNames[] = {
    {"negotiate", kAuthNegotiate}, {"ntlm", kAuthNtlm}, {"digest", kAuthDigest}, {"basic", kAuthBasic}};

bool ParseOne(const std::string& word, uint32_t* bits) {
  if (word == "none") {
    *bits = kAuthNone;
    return true;
  }
  if (word == "ntlm-only") {
    *bits = kAuthNtlm;
    return true;
  }
  for (const SchemeName& n : kNames) {
    if (word == n.name) {
      *bits = n.bits;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseAuthSchemes(const std::string& text, uint32_t* schemes) {
  if (text.empty()) return false;
  uint32_t result = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("+,", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    uint32_t bits = 0;
    if (!ParseOne(word, &bits)) return false;
    result |= bits;
    start = end + 1;
  }
  *schemes = result;
  return true;
}

std::string FormatAuthSchemes(uint32_t schemes) {
  std::string out;
  for (const SchemeName& n : kNames) {
    if ((schemes & n.bits) == 0) continue;
    if (!out.empty()) out += '+';
    out += n.name;
  }
  return out.empty() ? "none" : out;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Walk the longer string entirely; a length difference is folded into the
  // result instead of returning early.
  size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = static_cast<unsigned char>(a.size() != b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

}  // namespace kivo::roads
