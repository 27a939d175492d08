#include "platform/random_pool.h"

#include <pthread.h>

#include <cstring>

#include "platform/buffer.h"
#include "platform/random.h"

namespace kivo::platform {

namespace {

// About eighty Digest nonces per draw from the kernel.
constexpr size_t kPoolSize = 1024;

struct Pool {
  uint8_t bytes[kPoolSize];
  size_t next = kPoolSize;  // the first byte not yet handed out; kPoolSize: empty

  ~Pool() { Discard(); }
  void Discard() noexcept {
    SecureZero(bytes, sizeof bytes);
    next = kPoolSize;
  }
};

thread_local Pool tPool;

// Runs in a forked child's only thread, the one that forked: its pool is
// also its parent's.
void DiscardInChild() { tPool.Discard(); }

struct ForkWatch {
  ForkWatch() { (void)::pthread_atfork(nullptr, nullptr, DiscardInChild); }
};
const ForkWatch gForkWatch;

}  // namespace

bool RandomBytes(uint8_t* out, size_t n) noexcept {
  if (n > kMaxRandomDraw) return false;
  Pool& pool = tPool;
  if (kPoolSize - pool.next < n) {
    if (FillRandom(pool.bytes, sizeof pool.bytes) != kSuccess) {
      pool.Discard();
      return false;
    }
    pool.next = 0;
  }
  std::memcpy(out, pool.bytes + pool.next, n);
  SecureZero(pool.bytes + pool.next, n);
  pool.next += n;
  return true;
}

}  // namespace kivo::platform
