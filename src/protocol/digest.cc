#include "protocol/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/buffer.h"
#include "platform/hash.h"
#include "platform/result.h"
#include "protocol/message_buffer.h"
#include "protocol/wire_string.h"

namespace kivo::protocol {

const uint8_t kRequestKeyLabel[kKeySize] = {0x80, 0x9B, 0x9C, 0xAB, 0x92, 0x5A, 0xB0, 0x5E, 0x75, 0x77,
                                            0xB1, 0x64, 0xBD, 0x3A, 0x8F, 0x86, 0x15, 0x6D, 0x4D, 0xE1};
const uint8_t kResponseKeyLabel[kKeySize] = {0x19, 0x07, 0x38, 0x70, 0xED, 0x6C, 0x13, 0x98, 0xE2, 0xC1,
                                             0x9A, 0xD4, 0x83, 0x6B, 0xC4, 0x1A, 0xDF, 0x60, 0x5D, 0x73};
const uint8_t kFingerprintLabel[kKeySize] = {0x59, 0xAE, 0xDD, 0x7E, 0x21, 0x28, 0xA3, 0xD5, 0x68, 0xA7,
                                             0x6A, 0xE6, 0x8A, 0x0E, 0x41, 0xFD, 0x34, 0x5C, 0x12, 0x2A};
const uint8_t kKeyProtectionLabel[kKeySize] = {0x38, 0x5F, 0x1D, 0xA6, 0xA3, 0xAC, 0xFD, 0x69, 0xE5, 0x72,
                                               0xC4, 0x72, 0x60, 0x5F, 0x7D, 0x91, 0xF1, 0xB7, 0x5B, 0x78};

namespace {

std::atomic<int> gFailStep{0};

enum Step { kAcquire = 1, kCreate = 2, kHash = 3, kGet = 4 };

const char* StepName(int step) {
  switch (step) {
    case kAcquire:
      return "CryptAcquireContext";
    case kCreate:
      return "CryptCreateHash";
    case kHash:
      return "CryptHashData";
    default:
      return "CryptGetHashParam";
  }
}

// Names printed after the diagnostic line for the well-known error values.
const char* ErrorName(uint32_t code) {
  switch (code) {
    case 6:
      return "ERROR_INVALID_HANDLE";
    case 8:
      return "ERROR_NOT_ENOUGH_MEMORY";
    case 87:
      return "ERROR_INVALID_PARAMETER";
    case 170:
      return "ERROR_BUSY";
    case 0x80090001:
      return "NTE_BAD_UID";
    case 0x80090003:
      return "NTE_BAD_KEY";
    case 0x80090005:
      return "NTE_BAD_DATA";
    case 0x80090007:
      return "NTE_BAD_VER";
    case 0x80090008:
      return "NTE_BAD_ALGID";
    case 0x80090009:
      return "NTE_BAD_FLAGS";
    case 0x8009000A:
      return "NTE_BAD_TYPE";
    case 0x8009000E:
      return "NTE_NO_MEMORY";
    default:
      return nullptr;
  }
}

// The diagnostic line for a step that answered a failure: the thread's last
// error of the hash service (OpenSSL's error queue) and its name when known.
void ReportFailure(int step) {
  uint32_t code = static_cast<uint32_t>(ERR_get_error());
  std::printf("\nCryptoAPI Error (in %s) number %x\n.", StepName(step), code);
  if (const char* name = ErrorName(code)) std::printf("%s", name);
  std::fflush(stdout);
}

// kInternalError when the step's call failed, or when a test asked this step
// to fail.
ResultCode StepResult(int step, bool ok) {
  if (gFailStep.load(std::memory_order_relaxed) == step) ok = false;
  return ok ? kSuccess : kInternalError;
}

// The four steps of one digest. Each answers kSuccess or kInternalError.
// The hashing state lives on the stack of the digest and is wiped with it.
ResultCode AcquireContext() { return StepResult(kAcquire, true); }

ResultCode CreateHash(const platform::Hash& hash) { return StepResult(kCreate, hash.ok()); }

ResultCode HashData(platform::Hash& hash, const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  return StepResult(kHash, hash.Update(a, aLength) && hash.Update(b, bLength));
}

ResultCode GetHashValue(platform::Hash& hash, uint8_t out[kSha1Size]) {
  uint8_t digest[platform::kMaxHashSize];
  const ResultCode result = StepResult(kGet, hash.size() == kSha1Size && hash.Final(digest));
  if (result == kSuccess) std::memcpy(out, digest, kSha1Size);
  platform::SecureZero(digest, sizeof digest);
  return result;
}

// The one place a failed step is reported rather than passed on: the digest
// functions answer no result, so a failure prints its line and the digest
// stays zero. A step after a failed one does not run on the broken context;
// it fails too and prints its own line.
void Sha1Pieces(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength, uint8_t out[kSha1Size]) {
  std::memset(out, 0, kSha1Size);
  platform::Hash hash(platform::HashAlgorithm::kSha1);
  ResultCode result = AcquireContext();
  if (result != kSuccess) ReportFailure(kAcquire);
  if (result == kSuccess) result = CreateHash(hash);
  if (result != kSuccess) ReportFailure(kCreate);
  if (result == kSuccess) result = HashData(hash, a, aLength, b, bLength);
  if (result != kSuccess) ReportFailure(kHash);
  if (result == kSuccess) result = GetHashValue(hash, out);
  if (result != kSuccess) ReportFailure(kGet);
}

}  // namespace

void SetSha1FailureForTesting(int step) { gFailStep.store(step); }

void Sha1(const uint8_t* data, size_t length, uint8_t out[kSha1Size]) { Sha1Pieces(data, length, nullptr, 0, out); }

void Sha1Pair(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength,
              uint8_t out[kSha1Size]) {
  Sha1Pieces(first, firstLength, second, secondLength, out);
}

void HmacSha1(const uint8_t key[kKeySize], const uint8_t* data, size_t length, uint8_t out[kSha1Size]) {
  uint8_t block[64];
  uint8_t inner[kSha1Size];
  std::memset(block, 0, sizeof block);
  std::memcpy(block, key, kKeySize);
  for (uint8_t& b : block) b ^= 0x36;
  Sha1Pair(block, sizeof block, data, length, inner);
  for (uint8_t& b : block) b ^= 0x36 ^ 0x5C;
  Sha1Pair(block, sizeof block, inner, sizeof inner, out);
  platform::SecureZero(block, sizeof block);
  platform::SecureZero(inner, sizeof inner);
}

void ComputeMac(const uint8_t key[kKeySize], const uint8_t* data, size_t length, uint8_t out[kMacSize]) {
  uint8_t full[kSha1Size];
  HmacSha1(key, data, length, full);
  std::memcpy(out, full, kMacSize);
}

bool MacEquals(const uint8_t a[kMacSize], const uint8_t b[kMacSize]) { return CRYPTO_memcmp(a, b, kMacSize) == 0; }

ResultCode DeriveRegistrationKeys(const uint8_t hostUuid[kHostUuidSize], const CountedString* id1,
                                  const CountedString* id2, const CountedString* id3, RegistrationKeys* out) {
  // HostUuid followed by the three identity strings as WireStrings.
  MessageBuffer input(kHostUuidSize + 3 * (2 + kMaxWireStringBytes));
  input.Append(hostUuid, kHostUuidSize);
  for (const CountedString* id : {id1, id2, id3}) WriteWireString(input, id);
  if (input.failed()) {
    platform::SecureZero(input.data(), input.size());
    return kInternalError;
  }
  Sha1(input.data(), input.size(), out->RegistrationDigest);
  platform::SecureZero(input.data(), input.size());
  DeriveFromRegistrationDigest(out);
  return kSuccess;
}

void DeriveFromRegistrationDigest(RegistrationKeys* out) {
  HmacSha1(out->RegistrationDigest, kRequestKeyLabel, kKeySize, out->InitialKeys.RequestKey);
  HmacSha1(out->RegistrationDigest, kResponseKeyLabel, kKeySize, out->InitialKeys.ResponseKey);
  HmacSha1(out->RegistrationDigest, kFingerprintLabel, kKeySize, out->ApplicationFingerprint);
  HmacSha1(out->RegistrationDigest, kKeyProtectionLabel, kKeySize, out->KeyProtectionKey);
}

}  // namespace kivo::protocol
