#include "platform/buffer.h"

#include <string.h>  // explicit_bzero

namespace kivo::platform {

// glibc's explicit_bzero: its vectorised memset, which the compiler may not
// drop (OpenSSL's cleanse costs several times as much a call, and libcurl's
// freed blocks take this path on every exchange).
void SecureZero(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

void WipeString(std::string* s) noexcept {
  // Within the capacity nothing is reallocated; the bytes past the text are
  // made part of it so that they may be written.
  s->resize(s->capacity());
  SecureZero(s->data(), s->size());
  s->clear();
}

}  // namespace kivo::platform
