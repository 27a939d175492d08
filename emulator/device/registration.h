// Registration (command 0) as the device carries it out. The request is
// checked in the order the keys allow: the initial keys come from the bytes
// of the request itself (RegistrationDigest = SHA-1 over the HostUuid and the
// three WireStrings exactly as they arrived), so its digest is verified first,
// then its layout and identity strings, then its fingerprint. The
// application is found by fingerprint or added (one ApplicationId per
// fingerprint, for good), and the registration receives fresh session keys,
// in clear or AES-128-CTR wrapped.
#pragma once

#include <cstdint>
#include <string>

#include "device/device.h"
#include "device/handlers.h"
#include "device/registrations.h"
#include "device/state_store.h"
#include "base/bytes.h"
#include "protocol/digest.h"

namespace kivo::device {

class RegistrationRequest {
 public:
  // Checks a framed registration request (at least 90 bytes, body length
  // consistent).
  explicit RegistrationRequest(base::ByteView request);
  ~RegistrationRequest();
  RegistrationRequest(const RegistrationRequest&) = delete;
  RegistrationRequest& operator=(const RegistrationRequest&) = delete;

  // 0 when the request may register; else the refusal.
  uint32_t status() const { return status_; }
  // The key that signs the answer: the initial ResponseKey.
  const uint8_t* responseKey() const { return keys_.InitialKeys.ResponseKey; }
  const uint8_t* fingerprint() const { return keys_.ApplicationFingerprint; }
  const uint8_t* keyProtectionKey() const { return keys_.KeyProtectionKey; }
  const std::string& attribute1() const { return identity1_; }
  const std::string& attribute2() const { return identity2_; }

 private:
  uint32_t status_ = 0;
  protocol::RegistrationKeys keys_{};
  std::string identity1_;
  std::string identity2_;
};

// Inside the command's transaction: the ApplicationId of the fingerprint,
// adding the application when it is new.
uint32_t RegisterApplication(StateStore& store, const RegistrationRequest& request);

// Inside the same transaction, so that no removal of the application can
// come between: a new registration of application with fresh session keys
// (*serial), and the registration response's results (from offset 24).
CommandResult IssueSessionKeys(RegistrationTable& registrations, const DeviceConfig& config,
                               const RegistrationRequest& request, uint32_t application, uint32_t sequence,
                               uint64_t* serial);

}  // namespace kivo::device
