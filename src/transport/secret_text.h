// Storage for secrets (passwords, Basic credentials) that is overwritten
// before it goes back to the heap. A vector, not a string: a short string
// lives inside the object and would escape the wipe.
#pragma once

#include <cstddef>
#include <cstdlib>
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

inline void Append(SecretText* out, const char* s, size_t n) { out->insert(out->end(), s, s + n); }

}  // namespace kivo::transport
