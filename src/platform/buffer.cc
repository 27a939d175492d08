#include "platform/buffer.h"

#include <openssl/crypto.h>

namespace kivo::platform {

void SecureZero(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

void WipeString(std::string* s) noexcept {
  // Within the capacity nothing is reallocated; the bytes past the text are
  // made part of it so that they may be written.
  s->resize(s->capacity());
  SecureZero(s->data(), s->size());
  s->clear();
}

}  // namespace kivo::platform
