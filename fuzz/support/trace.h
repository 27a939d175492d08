// KIVO_FUZZ_TRACE=1 makes a target print a line per input (what it did and
// what came of it), to see what a corpus file exercises when it is replayed.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kivo::fuzz {

inline bool Tracing() {
  static const bool on = [] {
    const char* v = std::getenv("KIVO_FUZZ_TRACE");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

}  // namespace kivo::fuzz

#define FUZZ_TRACE(...)                          \
  do {                                           \
    if (::kivo::fuzz::Tracing()) {               \
      std::fprintf(stderr, "  " __VA_ARGS__);    \
      std::fprintf(stderr, "\n");                \
    }                                            \
  } while (0)
