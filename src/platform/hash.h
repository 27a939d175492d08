// MD5, SHA-1 and SHA-256 of short inputs, the state on the caller's stack.
//
// OpenSSL's digest routines are called directly rather than through EVP: the
// first EVP digest of a process starts OpenSSL's provider machinery (a
// fraction of a millisecond, which a one-shot command pays in full), and
// every EVP digest allocates a context and cleanses it again on release. A
// Hash holds its state inline and wipes it when it goes, since the data
// passing through it (a password, a key, HA1) is often secret.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::platform {

enum class HashAlgorithm : uint8_t { kMd5, kSha1, kSha256 };

constexpr size_t kMaxHashSize = 32;

// Bytes of a digest: 16, 20 or 32.
size_t HashSize(HashAlgorithm algorithm) noexcept;

class Hash {
 public:
  explicit Hash(HashAlgorithm algorithm) noexcept;
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // Adds size bytes (data may be null when size is 0). False when this or an
  // earlier step failed; a failed Hash ignores what follows.
  bool Update(const void* data, size_t size) noexcept;

  // Writes HashSize(algorithm) bytes to out; the Hash is spent afterwards
  // (a later Update or Final fails). False when a step failed.
  bool Final(uint8_t* out) noexcept;

  size_t size() const noexcept { return HashSize(algorithm_); }
  bool ok() const noexcept { return ok_; }

 private:
  static constexpr size_t kStateSize = 128;  // room for the largest of the three contexts

  HashAlgorithm algorithm_;
  bool ok_ = false;
  alignas(8) unsigned char state_[kStateSize];
};

}  // namespace kivo::platform
