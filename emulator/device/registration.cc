// The device side of registration: key derivation from the request, its
// checks, the application's identifier, and the issue of session keys.
#include "device/registration.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "device/message_reader.h"
#include "device/statuses.h"
#include "platform/aes.h"
#include "platform/buffer.h"
#include "protocol/wire_string.h"

namespace kivo::device {

namespace {

constexpr size_t kFingerprintOffset = 36;
constexpr size_t kHostUuidOffset = 56;
constexpr size_t kIdentityOffset = 72;
constexpr size_t kCounterSize = platform::kAesBlockSize;

bool RandomBytes(uint8_t* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

}  // namespace

RegistrationRequest::RegistrationRequest(base::ByteView request) {
  const size_t size = request.size();
  const size_t signedSize = size - protocol::kMacSize;

  // The derivation input is everything from the HostUuid to the digest.
  protocol::Sha1(request.data() + kHostUuidOffset, signedSize - kHostUuidOffset, keys_.RegistrationDigest);
  protocol::DeriveFromRegistrationDigest(&keys_);

  uint8_t mac[protocol::kMacSize];
  protocol::ComputeMac(keys_.InitialKeys.RequestKey, request.data(), signedSize, mac);
  if (!protocol::MacEquals(mac, request.data() + signedSize)) {
    status_ = status::kAuthenticationRefused;
    return;
  }

  base::ByteView identities;
  request.Sub(kIdentityOffset, signedSize - kIdentityOffset, &identities);
  ParamReader in(identities);
  std::string identity3;
  if (!in.WireString(&identity1_) || !in.WireString(&identity2_) || !in.WireString(&identity3) || !in.AtEnd()) {
    status_ = status::kMalformedRequest;
    return;
  }
  for (const std::string* s : {&identity1_, &identity2_, &identity3}) {
    if (!IsValidName(*s, protocol::kIdentityStringLimit)) {
      status_ = status::kInvalidName;
      return;
    }
  }
  if (std::memcmp(request.data() + kFingerprintOffset, keys_.ApplicationFingerprint, protocol::kSha1Size) != 0) {
    status_ = status::kFingerprintMismatch;
  }
}

RegistrationRequest::~RegistrationRequest() { platform::SecureZero(&keys_, sizeof keys_); }

uint32_t RegisterApplication(StateStore& store, const RegistrationRequest& request) {
  if (std::optional<uint32_t> id = store.FindApplication(request.fingerprint())) return *id;
  return store.AddApplication(request.fingerprint(), request.attribute1(), request.attribute2());
}

CommandResult IssueSessionKeys(RegistrationTable& registrations, const DeviceConfig& config,
                               const RegistrationRequest& request, uint32_t application, uint32_t sequence,
                               uint64_t* serial) {
  protocol::SessionKeys keys;
  uint8_t counter[kCounterSize] = {};
  uint8_t wire[2 * protocol::kKeySize];
  if (!RandomBytes(keys.RequestKey, sizeof keys.RequestKey) || !RandomBytes(keys.ResponseKey, sizeof keys.ResponseKey)) {
    return Refuse(status::kDeviceFailure);
  }
  std::memcpy(wire, keys.RequestKey, protocol::kKeySize);
  std::memcpy(wire + protocol::kKeySize, keys.ResponseKey, protocol::kKeySize);
  if (config.wrapKeys) {
    // A zero counter block tells the client the keys are in clear, so a
    // wrapping counter must not be all zero.
    do {
      if (!RandomBytes(counter, sizeof counter)) {
        platform::SecureZero(&keys, sizeof keys);
        platform::SecureZero(wire, sizeof wire);
        return Refuse(status::kDeviceFailure);
      }
    } while (std::all_of(counter, counter + kCounterSize, [](uint8_t b) { return b == 0; }));
    uint8_t running[kCounterSize];
    std::memcpy(running, counter, sizeof running);
    // Counter mode is its own inverse: unwrapping with the same key and
    // counter wraps.
    platform::UnwrapSessionKeys(request.keyProtectionKey(), running, wire, static_cast<int32_t>(sizeof wire));
  }
  *serial = registrations.Add(application, keys, sequence);
  platform::SecureZero(&keys, sizeof keys);

  CommandResult r = Succeed();
  r.body.U32(application);
  const uint8_t unread[20] = {};
  r.body.Bytes(unread, sizeof unread);
  r.body.Bytes(counter, sizeof counter);
  r.body.Bytes(wire, sizeof wire);
  platform::SecureZero(wire, sizeof wire);
  return r;
}

}  // namespace kivo::device
