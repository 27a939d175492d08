// ASCII case for protocol text (header names, schemes, tokens). Unlike
// std::tolower, these do not follow the process's locale, which an
// application may have set to one where 'I' does not lower to 'i'.
#pragma once

#include <cstddef>

namespace kivo::base {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text[0, n) equals the NUL-terminated word, ignoring ASCII case.
inline bool EqualsNoCase(const char* text, size_t n, const char* word) {
  for (size_t i = 0; i < n; ++i) {
    if (word[i] == '\0' || AsciiLower(text[i]) != AsciiLower(word[i])) return false;
  }
  return word[n] == '\0';
}

// Whether text[0, n) starts with the NUL-terminated prefix, ignoring ASCII
// case.
inline bool StartsWithNoCase(const char* text, size_t n, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i == n || AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  }
  return true;
}

}  // namespace kivo::base
