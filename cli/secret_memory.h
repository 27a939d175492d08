// Memory for a secret (a password while kivo hands it to the library):
// pages of its own, kept out of swap where the system allows it and out of
// core dumps always, and wiped before they go back. Nothing else lives in
// them, so no copy of the secret is left behind by the heap either.
#pragma once

#include <cstddef>

namespace kivo::cli {

class SecretMemory {
 public:
  explicit SecretMemory(size_t size);  // throws std::bad_alloc
  ~SecretMemory();                     // wipes
  SecretMemory(const SecretMemory&) = delete;
  SecretMemory& operator=(const SecretMemory&) = delete;

  void* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  size_t size_ = 0;
};

}  // namespace kivo::cli
