// In-memory registrations with their session keys; keys are wiped whenever a
// registration ends.
#include "device/registrations.h"

#include <cstring>
#include <vector>

#include "platform/buffer.h"

namespace kivo::device {

RegistrationTable::~RegistrationTable() { Clear(); }

void RegistrationTable::Wipe(Registration& registration) {
  platform::SecureZero(&registration.keys, sizeof registration.keys);
}

uint64_t RegistrationTable::Add(uint32_t application, const protocol::SessionKeys& keys, uint32_t sequence) {
  Registration r;
  r.serial = nextSerial_.fetch_add(1);
  r.keys = keys;
  r.lastSequence = sequence;
  Stripe& stripe = StripeOf(application);
  {
    std::lock_guard<std::mutex> lock(stripe.lock);
    std::list<Registration>& list = stripe.live[application];
    while (list.size() >= limit_) {
      Wipe(list.front());
      list.pop_front();
    }
    list.push_back(r);
  }
  Wipe(r);
  return r.serial;
}

Verification RegistrationTable::Verify(uint32_t application, const uint8_t* message, size_t size,
                                       uint32_t sequence) {
  Verification v;
  if (size < protocol::kMacSize) return v;
  const size_t signedSize = size - protocol::kMacSize;
  Stripe& stripe = StripeOf(application);
  // The keys are tried outside the lock, so that requests of registrations
  // sharing one application check their digests in parallel; the number is
  // then taken under it, from the registration if it is still there.
  struct Candidate {
    uint64_t serial;
    uint8_t requestKey[protocol::kKeySize];
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> lock(stripe.lock);
    auto it = stripe.live.find(application);
    if (it == stripe.live.end()) return v;
    candidates.reserve(it->second.size());
    // Newest first: the registration a client uses is most often its latest.
    for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
      candidates.emplace_back();
      candidates.back().serial = r->serial;
      std::memcpy(candidates.back().requestKey, r->keys.RequestKey, protocol::kKeySize);
    }
  }
  uint64_t serial = 0;
  for (const Candidate& c : candidates) {
    uint8_t mac[protocol::kMacSize];
    protocol::ComputeMac(c.requestKey, message, signedSize, mac);
    if (protocol::MacEquals(mac, message + signedSize)) {
      serial = c.serial;
      break;
    }
  }
  platform::SecureZero(candidates.data(), candidates.size() * sizeof(Candidate));
  if (serial == 0) return v;

  std::lock_guard<std::mutex> lock(stripe.lock);
  auto it = stripe.live.find(application);
  if (it == stripe.live.end()) return v;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (r->serial != serial) continue;
    v.serial = serial;
    std::memcpy(v.responseKey, r->keys.ResponseKey, sizeof v.responseKey);
    if (sequence <= r->lastSequence) {
      v.outcome = Verification::kReplayed;
    } else {
      // Accepted, whatever the command then answers: the number is used up.
      r->lastSequence = sequence;
      v.outcome = Verification::kAccepted;
    }
    break;
  }
  return v;  // kUnknown when the registration ended in the meantime
}

bool RegistrationTable::IsLive(uint32_t application, uint64_t serial) {
  Stripe& stripe = StripeOf(application);
  std::lock_guard<std::mutex> lock(stripe.lock);
  auto it = stripe.live.find(application);
  if (it == stripe.live.end()) return false;
  for (const Registration& r : it->second) {
    if (r.serial == serial) return true;
  }
  return false;
}

void RegistrationTable::Remove(uint32_t application, uint64_t serial) {
  Stripe& stripe = StripeOf(application);
  std::lock_guard<std::mutex> lock(stripe.lock);
  auto it = stripe.live.find(application);
  if (it == stripe.live.end()) return;
  for (auto r = it->second.begin(); r != it->second.end(); ++r) {
    if (r->serial == serial) {
      Wipe(*r);
      it->second.erase(r);
      break;
    }
  }
  if (it->second.empty()) stripe.live.erase(it);
}

void RegistrationTable::RemoveApplication(uint32_t application) {
  Stripe& stripe = StripeOf(application);
  std::lock_guard<std::mutex> lock(stripe.lock);
  auto it = stripe.live.find(application);
  if (it == stripe.live.end()) return;
  for (Registration& r : it->second) Wipe(r);
  stripe.live.erase(it);
}

void RegistrationTable::Clear() {
  for (Stripe& stripe : stripes_) {
    std::lock_guard<std::mutex> lock(stripe.lock);
    for (auto& entry : stripe.live) {
      for (Registration& r : entry.second) Wipe(r);
    }
    stripe.live.clear();
  }
}

size_t RegistrationTable::CountFor(uint32_t application) {
  Stripe& stripe = StripeOf(application);
  std::lock_guard<std::mutex> lock(stripe.lock);
  auto it = stripe.live.find(application);
  return it == stripe.live.end() ? 0 : it->second.size();
}

}  // namespace kivo::device
