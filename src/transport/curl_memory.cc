#include "transport/curl_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <curl/mprintf.h>
#include <malloc.h>

#include "platform/buffer.h"

namespace kivo::transport {

namespace {

std::atomic<bool> gOurFunctionsUsed{false};

void* WipingMalloc(size_t n) {
  gOurFunctionsUsed.store(true, std::memory_order_relaxed);
  return std::malloc(n);
}

// libcurl frees some eighty blocks per request, most of them small; each is
// wiped before it goes (SecureZero is glibc's vectorised explicit_bzero).
void WipingFree(void* p) {
  if (p == nullptr) return;
  platform::SecureZero(p, malloc_usable_size(p));
  std::free(p);
}

// A block never moves behind our back: growing allocates anew, copies and
// wipes the old block.
void* WipingRealloc(void* p, size_t n) {
  if (p == nullptr) return WipingMalloc(n);
  const size_t usable = malloc_usable_size(p);
  if (n <= usable) return p;
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, usable);
  WipingFree(p);
  return q;
}

char* WipingStrdup(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(WipingMalloc(n));
  if (copy != nullptr) std::memcpy(copy, s, n);
  return copy;
}

void* WipingCalloc(size_t count, size_t size) {
  gOurFunctionsUsed.store(true, std::memory_order_relaxed);
  return std::calloc(count, size);
}

bool gCurlReady = false;

}  // namespace

ResultCode EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    gCurlReady = curl_global_init_mem(CURL_GLOBAL_ALL, WipingMalloc, WipingFree, WipingRealloc, WipingStrdup,
                                      WipingCalloc) == CURLE_OK;
  });
  return gCurlReady ? kSuccess : kInternalError;
}

bool WipingAllocatorInstalled() {
  if (EnsureCurlInitialized() != kSuccess) return false;
  // libcurl's formatted-string helper allocates through the installed
  // functions; ours notice it.
  gOurFunctionsUsed.store(false);
  char* probe = curl_maprintf("%d", 1);
  curl_free(probe);
  return gOurFunctionsUsed.load();
}

}  // namespace kivo::transport
