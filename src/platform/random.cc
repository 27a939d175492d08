#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace kivo::platform {

ResultCode FillRandom(uint8_t* out, size_t n) noexcept {
  while (n > 0) {
    // Blocks only until the kernel's generator is first seeded at boot;
    // a signal may cut a large request short.
    const ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kInternalError;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return kSuccess;
}

}  // namespace kivo::platform
