// CommandTable lookups by request code, for targets that look at messages
// from outside the library's own framing code.
#pragma once

#include <cstdint>

#include "protocol/command_table.h"

namespace kivo::fuzz {

// The CommandTable index of a request code, kCommandCount for none.
inline uint32_t CommandIndexOf(uint32_t requestCode) {
  for (uint32_t i = 0; i < protocol::kCommandCount; ++i) {
    if (protocol::CommandTable[i].RequestCode == requestCode) return i;
  }
  return protocol::kCommandCount;
}

inline bool IsAuthenticatedCommand(uint32_t index) {
  return index < protocol::kCommandCount && protocol::CommandTable[index].Mode == protocol::AuthMode::kAuthenticated;
}

}  // namespace kivo::fuzz
