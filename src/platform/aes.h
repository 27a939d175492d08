// AES in counter mode for the session keys a device may send wrapped.
//
// The block cipher is OpenSSL's (constant-time, hardware-accelerated): a
// table-driven cipher of our own would leak key bits through cache timing,
// and these keys guard the session. The counter is a 128-bit big-endian
// number advanced after every block, the last partial one included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace kivo::platform {

constexpr uint8_t kAesEncrypt = 0;
constexpr uint8_t kAesDecrypt = 1;
constexpr size_t kAesBlockSize = 16;

struct AesCipherContext;  // owns the OpenSSL cipher context

struct AesKeyInstance {
  AesKeyInstance();
  ~AesKeyInstance();
  AesKeyInstance(const AesKeyInstance&) = delete;
  AesKeyInstance& operator=(const AesKeyInstance&) = delete;

  uint8_t Direction = kAesEncrypt;
  std::unique_ptr<AesCipherContext> Cipher;  // set up by AesKeySetup
};

// Sets up instance for direction (kAesEncrypt or kAesDecrypt) with a 128-,
// 192- or 256-bit key. kSuccess; kInvalidParameter for a null instance,
// another direction or another key size; kInternalError when the cipher
// cannot be set up (the instance is then left without one).
ResultCode AesKeySetup(AesKeyInstance* instance, uint8_t direction, int32_t keyBits, const uint8_t* key);

// Transforms length bytes of data in place with the key stream of counter
// (advanced in place past every block used). kSuccess; kInvalidParameter for
// a null instance or one not set up for encryption (nothing changed);
// kInternalError when the cipher fails part way. Zero or negative lengths
// use no block.
ResultCode AesCtrTransform(AesKeyInstance* instance, uint8_t counter[kAesBlockSize], uint8_t* data, int32_t length);

// Encrypts one block. kSuccess; kInvalidParameter for an instance not set up
// for encryption; kInternalError when the cipher fails.
ResultCode AesEncryptBlock(AesKeyInstance* instance, const uint8_t in[kAesBlockSize], uint8_t out[kAesBlockSize]);

// Decrypts, in place, the session keys of a registration response with
// AES-128-CTR under the first 16 bytes of key. kSuccess, or kInternalError
// when the cipher cannot be set up or fails (the data is then not to be used).
ResultCode UnwrapSessionKeys(const uint8_t key[20], uint8_t counter[kAesBlockSize], uint8_t* data, int32_t length);

}  // namespace kivo::platform
