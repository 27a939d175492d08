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
// Thread-safe. Applications are spread over stripes, each with a lock of its
// own, so that requests of different applications never wait for each
// other. Digests are checked outside the lock; taking a registration's
// sequence number is one step under it, so that one number is accepted once
// however many requests carry it at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "protocol/digest.h"

namespace kivo::device {

struct Registration {
  uint64_t serial = 0;  // distinct per registration, for removal
  protocol::SessionKeys keys{};
  uint32_t lastSequence = 0;  // highest sequence number accepted
};

// What Verify found for a request.
struct Verification {
  enum Outcome { kUnknown, kReplayed, kAccepted } outcome = kUnknown;
  uint64_t serial = 0;                          // the registration, unless kUnknown
  uint8_t responseKey[protocol::kKeySize] = {};  // its ResponseKey, unless kUnknown; the caller wipes it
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
  // sequence; evicts the application's oldest beyond the limit. Returns the
  // new registration's serial.
  uint64_t Add(uint32_t application, const protocol::SessionKeys& keys, uint32_t sequence);

  // Finds the registration of application whose RequestKey verifies the
  // digest in the last 12 bytes of message (over the bytes before it) and
  // takes sequence from it: kReplayed when sequence is not above the last
  // one it accepted, kAccepted (and the number used up) otherwise.
  Verification Verify(uint32_t application, const uint8_t* message, size_t size, uint32_t sequence);

  // Whether the registration is still live (not removed, evicted or
  // cleared since Verify found it).
  bool IsLive(uint32_t application, uint64_t serial);

  void Remove(uint32_t application, uint64_t serial);
  void RemoveApplication(uint32_t application);
  void Clear();
  size_t CountFor(uint32_t application);

 private:
  static constexpr size_t kStripes = 64;
  struct Stripe {
    std::mutex lock;
    std::map<uint32_t, std::list<Registration>> live;  // guarded by lock
  };
  Stripe& StripeOf(uint32_t application) { return stripes_[application % kStripes]; }
  static void Wipe(Registration& registration);

  const size_t limit_;
  std::array<Stripe, kStripes> stripes_;
  std::atomic<uint64_t> nextSerial_{1};
};

}  // namespace kivo::device
