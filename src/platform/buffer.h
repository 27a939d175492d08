// Ownership of buffers that cross module seams: response messages are
// allocated with malloc by the transport that produced them and released with
// free by whoever holds them, so a plain unique_ptr with a free deleter owns
// them at every step.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace kivo::platform {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

using MallocBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Allocates n bytes (at least one, so a zero-length response still has a
// buffer to hand over); null on exhaustion.
inline MallocBuffer AllocateBuffer(size_t n) {
  return MallocBuffer(static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n)));
}

// Overwrites memory in a way the compiler may not drop; for keys and
// passwords.
void SecureZero(void* p, size_t n) noexcept;

// Overwrites the whole buffer a string owns (its capacity, not only the text
// it holds now) and leaves the string empty, the buffer still its own.
void WipeString(std::string* s) noexcept;

}  // namespace kivo::platform
