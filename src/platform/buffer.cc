#include "platform/buffer.h"

#include <openssl/crypto.h>

namespace kivo::platform {

void SecureZero(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace kivo::platform
