// In-memory registrations with their session keys; keys are wiped whenever a
// registration ends.
#include "device/registrations.h"

#include <cstring>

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
  std::lock_guard<std::mutex> lock(stripe.lock);
  auto it = stripe.live.find(application);
  if (it == stripe.live.end()) return v;
  // Newest first: the registration a client uses is most often its latest.
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    uint8_t mac[protocol::kMacSize];
    protocol::ComputeMac(r->keys.RequestKey, message, signedSize, mac);
    if (!protocol::MacEquals(mac, message + signedSize)) continue;
    v.serial = r->serial;
    std::memcpy(v.responseKey, r->keys.ResponseKey, sizeof v.responseKey);
    if (sequence <= r->lastSequence) {
      v.outcome = Verification::kReplayed;
    } else {
      // Accepted, whatever the command then answers: the number is used up.
      r->lastSequence = sequence;
      v.outcome = Verification::kAccepted;
    }
    return v;
  }
  return v;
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
