// Storage for secrets (passwords, Basic credentials) that is overwritten
// before it goes back to the heap. A vector, not a string: a short string
// lives inside the object and would escape the wipe.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/buffer.h"

namespace kivo::transport {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    platform::SecureZero(p, n * sizeof(T));
    std::free(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U>&) const {
    return false;
  }
};

// Text kept NUL-terminated by its users when they hand it to C functions.
using SecretText = std::vector<char, WipingAllocator<char>>;

// Appends n bytes as one copy: the vector's own insert copies element by
// element with an allocator other than the standard one.
inline void Append(SecretText* out, const char* s, size_t n) {
  if (n == 0) return;
  const size_t old = out->size();
  if (out->capacity() - old < n) out->reserve(old + n > 2 * out->capacity() ? old + n : 2 * out->capacity());
  out->resize(old + n);
  std::memcpy(out->data() + old, s, n);
}

}  // namespace kivo::transport
