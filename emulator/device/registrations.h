// The live registrations of every application: each registration's key pair
// and the last sequence number the device accepted from it. An application
// may hold several at once (the same application registered by two users is
// two client sessions sharing one ApplicationId); a request is matched to the
// registration whose RequestKey verifies its digest.
//
// In memory only, on purpose: session keys are never written to disk. After a
// restart of the emulator the applications and their data are still there,
// and a client registers again to get new keys (same ApplicationId).
//
// Not thread-safe: the device serialises every call under its state mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "protocol/digest.h"

namespace kivo::device {

struct Registration {
  uint64_t serial = 0;  // distinct per registration, for removal
  protocol::SessionKeys keys{};
  uint32_t lastSequence = 0;  // highest sequence number accepted
};

class RegistrationTable {
 public:
  // Keeps at most limit (at least 1) live registrations per application;
  // registering once more evicts the oldest.
  explicit RegistrationTable(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  ~RegistrationTable();
  RegistrationTable(const RegistrationTable&) = delete;
  RegistrationTable& operator=(const RegistrationTable&) = delete;

  // Adds a registration of application whose registration request carried
  // sequence; evicts the application's oldest beyond the limit.
  const Registration& Add(uint32_t application, const protocol::SessionKeys& keys, uint32_t sequence);

  // The registration of application whose RequestKey verifies the digest in
  // the last 12 bytes of message (over the bytes before it); null when none.
  // message must be at least 12 bytes long.
  Registration* FindVerifying(uint32_t application, const uint8_t* message, size_t size);

  void Remove(uint32_t application, uint64_t serial);
  void RemoveApplication(uint32_t application);
  void Clear();
  size_t CountFor(uint32_t application) const;

 private:
  static void Wipe(Registration& registration);
  const size_t limit_;
  std::map<uint32_t, std::list<Registration>> live_;
  uint64_t nextSerial_ = 1;
};

}  // namespace kivo::device
