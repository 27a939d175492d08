// Message digests: SHA-1 (platform's), HMAC-SHA1 with a 20-byte key, the
// 12-byte message digest, and the registration key schedule.
//
// None of these keep shared state (the hashing state of a digest is on the
// caller's stack); they run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivolib.h"
#include "platform/result.h"

namespace kivo::protocol {

constexpr size_t kSha1Size = 20;
constexpr size_t kKeySize = 20;
constexpr size_t kMacSize = 12;
constexpr size_t kHostUuidSize = 16;

// Derivation labels, identical in the library and in every device.
extern const uint8_t kRequestKeyLabel[kKeySize];
extern const uint8_t kResponseKeyLabel[kKeySize];
extern const uint8_t kFingerprintLabel[kKeySize];
extern const uint8_t kKeyProtectionLabel[kKeySize];

struct SessionKeys {
  uint8_t RequestKey[kKeySize];   // signs every authenticated request
  uint8_t ResponseKey[kKeySize];  // verifies every authenticated response
};

// SHA-1 of length bytes. A failing step prints the diagnostic line
//   "\nCryptoAPI Error (in <step>) number <hex>\n." [name]
// to standard output and the remaining steps still run; the digest is then
// meaningless (and zero where nothing could be computed).
void Sha1(const uint8_t* data, size_t length, uint8_t out[kSha1Size]);

// SHA-1 over two consecutive pieces, as if they were one buffer.
void Sha1Pair(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
              uint8_t out[kSha1Size]);

// HMAC-SHA1 (RFC 2104, 64-byte block) under a 20-byte key.
void HmacSha1(const uint8_t key[kKeySize], const uint8_t* data, size_t length, uint8_t out[kSha1Size]);

// The first 12 bytes of HmacSha1: the digest that ends every authenticated
// message.
void ComputeMac(const uint8_t key[kKeySize], const uint8_t* data, size_t length, uint8_t out[kMacSize]);

// Constant-time comparison of two 12-byte digests.
bool MacEquals(const uint8_t a[kMacSize], const uint8_t b[kMacSize]);

// Everything a registration derives from the host identifier and the three
// identity strings.
struct RegistrationKeys {
  uint8_t RegistrationDigest[kSha1Size];
  SessionKeys InitialKeys;
  uint8_t ApplicationFingerprint[kSha1Size];
  uint8_t KeyProtectionKey[kSha1Size];  // its first 16 bytes key the unwrapping
};

// Derives the registration values. The identity strings must already have
// passed ValidateCountedString (limit 64). kSuccess, or kInternalError when
// one cannot be converted. The caller wipes *out when done (it holds key
// material).
ResultCode DeriveRegistrationKeys(const uint8_t hostUuid[kHostUuidSize], const CountedString* id1,
                                  const CountedString* id2, const CountedString* id3, RegistrationKeys* out);

// Derives the rest of *out from its RegistrationDigest (already filled in):
// the initial keys, the fingerprint and the KeyProtectionKey. A device, which
// receives the WireStrings as bytes, hashes them itself and calls this.
void DeriveFromRegistrationDigest(RegistrationKeys* out);

// Lets a test make one Sha1 step fail (1..4: acquire, create, hash, get;
// 0: none) to see the diagnostic line.
void SetSha1FailureForTesting(int step);

}  // namespace kivo::protocol
