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

int AesKeySetup(AesKeyInstance* instance, uint8_t direction, int32_t keyBits, const uint8_t* key) {
  if (instance == nullptr) return -3;
  if (direction != kAesEncrypt && direction != kAesDecrypt) return -1;
  instance->Direction = direction;
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return -2;
  instance->KeyBits = keyBits;
  instance->Rounds = keyBits / 32 + 6;
  auto cipher = std::make_unique<AesCipherContext>();
  if (cipher->ctx == nullptr ||
      EVP_CipherInit_ex(cipher->ctx, CipherFor(keyBits), nullptr, key, nullptr, direction == kAesEncrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher->ctx, 0) != 1) {
    instance->Cipher.reset();
    return -3;
  }
  instance->Cipher = std::move(cipher);
  return 1;
}

bool AesEncryptBlock(AesKeyInstance* instance, const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]) {
  if (instance == nullptr || instance->Direction != kAesEncrypt || !instance->Cipher) return false;
  int n = 0;
  return EVP_CipherUpdate(instance->Cipher->ctx, out, &n, in, static_cast<int>(kAesBlockSize)) == 1 &&
         n == static_cast<int>(kAesBlockSize);
}

int AesCtrTransform(AesKeyInstance* instance, uint8_t counter[kAesBlockSize], uint8_t* data, int32_t length) {
  if (instance == nullptr || instance->Direction != kAesEncrypt || !instance->Cipher) return 0;
  if (length <= 0) return 1;
  uint8_t stream[kAesBlockSize];
  for (int32_t done = 0; done < length; done += static_cast<int32_t>(kAesBlockSize)) {
    if (!AesEncryptBlock(instance, counter, stream)) {
      SecureZero(stream, sizeof stream);
      return 0;
    }
    int32_t n = length - done < static_cast<int32_t>(kAesBlockSize) ? length - done : static_cast<int32_t>(kAesBlockSize);
    for (int32_t i = 0; i < n; ++i) data[done + i] ^= stream[i];
    IncrementCounter(counter);
  }
  SecureZero(stream, sizeof stream);
  return 1;
}

void UnwrapSessionKeys(const uint8_t key[20], uint8_t counter[kAesBlockSize], uint8_t* data, int32_t length) {
  AesKeyInstance instance;
  AesKeySetup(&instance, kAesEncrypt, 128, key);
  AesCtrTransform(&instance, counter, data, length);
}

}  // namespace kivo::platform
