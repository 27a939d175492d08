#include "platform/aes.h"

#include <openssl/evp.h>

#include "platform/buffer.h"

namespace kivo::platform {

struct AesCipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~AesCipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

AesKeyInstance::AesKeyInstance() = default;
AesKeyInstance::~AesKeyInstance() = default;

namespace {

const EVP_CIPHER* CipherFor(int32_t bits) {
  switch (bits) {
    case 128:
      return EVP_aes_128_ecb();
    case 192:
      return EVP_aes_192_ecb();
    default:
      return EVP_aes_256_ecb();
  }
}

void IncrementCounter(uint8_t counter[kAesBlockSize]) {
  for (int i = static_cast<int>(kAesBlockSize) - 1; i >= 0; --i) {
    if (++counter[i] != 0) break;  // a carry out of byte 0 is dropped
  }
}

}  // namespace

ResultCode AesKeySetup(AesKeyInstance* instance, uint8_t direction, int32_t keyBits, const uint8_t* key) {
  if (instance == nullptr) return kInvalidParameter;
  if (direction != kAesEncrypt && direction != kAesDecrypt) return kInvalidParameter;
  instance->Direction = direction;
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return kInvalidParameter;
  auto cipher = std::make_unique<AesCipherContext>();
  if (cipher->ctx == nullptr ||
      EVP_CipherInit_ex(cipher->ctx, CipherFor(keyBits), nullptr, key, nullptr, direction == kAesEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher->ctx, 0) != 1) {
    instance->Cipher.reset();
    return kInternalError;
  }
  instance->Cipher = std::move(cipher);
  return kSuccess;
}

namespace {

bool ReadyToEncrypt(const AesKeyInstance* instance) {
  return instance != nullptr && instance->Direction == kAesEncrypt && instance->Cipher;
}

}  // namespace

ResultCode AesEncryptBlock(AesKeyInstance* instance, const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) {
  if (!ReadyToEncrypt(instance)) return kInvalidParameter;
  int n = 0;
  const bool encrypted = EVP_CipherUpdate(instance->Cipher->ctx, out, &n, in, static_cast<int>(kAesBlockSize)) == 1 &&
                         n == static_cast<int>(kAesBlockSize);
  return encrypted ? kSuccess : kInternalError;
}

ResultCode AesCtrTransform(AesKeyInstance* instance, uint8_t counter[kAesBlockSize], uint8_t* data, int32_t length) {
  if (!ReadyToEncrypt(instance)) return kInvalidParameter;
  if (length <= 0) return kSuccess;
  uint8_t stream[kAesBlockSize];
  for (int32_t done = 0; done < length; done += static_cast<int32_t>(kAesBlockSize)) {
    const ResultCode encrypted = AesEncryptBlock(instance, counter, stream);
    if (encrypted != kSuccess) {
      SecureZero(stream, sizeof stream);
      return encrypted;
    }
    int32_t n = length - done < static_cast<int32_t>(kAesBlockSize) ? length - done : static_cast<int32_t>(kAesBlockSize);
    for (int32_t i = 0; i < n; ++i) data[done + i] ^= stream[i];
    IncrementCounter(counter);
  }
  SecureZero(stream, sizeof stream);
  return kSuccess;
}

ResultCode UnwrapSessionKeys(const uint8_t key[20], uint8_t counter[kAesBlockSize], uint8_t* data, int32_t length) {
  AesKeyInstance instance;
  const ResultCode setup = AesKeySetup(&instance, kAesEncrypt, 128, key);
  if (setup != kSuccess) return setup;
  return AesCtrTransform(&instance, counter, data, length);
}

}  // namespace kivo::platform
