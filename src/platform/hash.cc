// The legacy digest interface is what OpenSSL still offers without a
// provider; asking for its API level here keeps the rest of the tree on the
// current one.
#define OPENSSL_API_COMPAT 0x10100000L

#include "platform/hash.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include "platform/buffer.h"

namespace kivo::platform {

namespace {

template <typename Context>
Context* As(unsigned char* state) {
  return reinterpret_cast<Context*>(state);
}

}  // namespace

size_t HashSize(HashAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case HashAlgorithm::kMd5:
      return MD5_DIGEST_LENGTH;
    case HashAlgorithm::kSha1:
      return SHA_DIGEST_LENGTH;
    case HashAlgorithm::kSha256:
      return SHA256_DIGEST_LENGTH;
  }
  return 0;
}

Hash::Hash(HashAlgorithm algorithm) noexcept : algorithm_(algorithm) {
  static_assert(sizeof(MD5_CTX) <= kStateSize && sizeof(SHA_CTX) <= kStateSize && sizeof(SHA256_CTX) <= kStateSize,
                "a digest context does not fit");
  static_assert(alignof(MD5_CTX) <= 8 && alignof(SHA_CTX) <= 8 && alignof(SHA256_CTX) <= 8,
                "a digest context needs more alignment");
  static_assert(SHA256_DIGEST_LENGTH <= kMaxHashSize, "kMaxHashSize too small");
  switch (algorithm) {
    case HashAlgorithm::kMd5:
      ok_ = MD5_Init(As<MD5_CTX>(state_)) == 1;
      break;
    case HashAlgorithm::kSha1:
      ok_ = SHA1_Init(As<SHA_CTX>(state_)) == 1;
      break;
    case HashAlgorithm::kSha256:
      ok_ = SHA256_Init(As<SHA256_CTX>(state_)) == 1;
      break;
  }
}

Hash::~Hash() { SecureZero(state_, sizeof state_); }

bool Hash::Update(const void* data, size_t size) noexcept {
  if (!ok_) return false;
  switch (algorithm_) {
    case HashAlgorithm::kMd5:
      ok_ = MD5_Update(As<MD5_CTX>(state_), data, size) == 1;
      break;
    case HashAlgorithm::kSha1:
      ok_ = SHA1_Update(As<SHA_CTX>(state_), data, size) == 1;
      break;
    case HashAlgorithm::kSha256:
      ok_ = SHA256_Update(As<SHA256_CTX>(state_), data, size) == 1;
      break;
  }
  return ok_;
}

bool Hash::Final(uint8_t* out) noexcept {
  if (!ok_) return false;
  switch (algorithm_) {
    case HashAlgorithm::kMd5:
      ok_ = MD5_Final(out, As<MD5_CTX>(state_)) == 1;
      break;
    case HashAlgorithm::kSha1:
      ok_ = SHA1_Final(out, As<SHA_CTX>(state_)) == 1;
      break;
    case HashAlgorithm::kSha256:
      ok_ = SHA256_Final(out, As<SHA256_CTX>(state_)) == 1;
      break;
  }
  const bool done = ok_;
  ok_ = false;  // spent: the context was cleared by the final step
  return done;
}

}  // namespace kivo::platform
