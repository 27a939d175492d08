// Memory for a secret (a password while kivo hands it to the library):
// pages of its own, kept out of swap where the system allows it and out of
// core dumps always, and wiped before they go back. Nothing else lives in
// them, so no copy of the secret is left behind by the heap either.
#pragma once

#include <cstddef>
#include <memory>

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

// A password as the library takes it (NUL-terminated UTF-8) in
// SecretMemory: never in a core dump, wiped when it is cleared or goes away.
// Hold it only for the call that needs it.
class SecretText {
 public:
  SecretText() = default;
  // Copies size bytes at text and a NUL (the caller wipes its own copy);
  // the caller has checked them with LibraryTextProblem.
  void Assign(const char* text, size_t size);
  void Clear() { memory_.reset(); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  bool empty() const { return memory_ == nullptr; }
  // NUL-terminated, or null when no secret is held.
  const char* c_str() const { return memory_ ? static_cast<const char*>(memory_->data()) : nullptr; }

 private:
  std::unique_ptr<SecretMemory> memory_;
};

// Overwrites size bytes in a way the compiler does not remove.
void Wipe(void* data, size_t size);

}  // namespace kivo::cli
