// In-memory registrations with their session keys; keys are wiped whenever a
// registration ends.
#include "device/registrations.h"

#include "platform/buffer.h"

namespace kivo::device {

RegistrationTable::~RegistrationTable() { Clear(); }

void RegistrationTable::Wipe(Registration& registration) {
  platform::SecureZero(&registration.keys, sizeof registration.keys);
}

const Registration& RegistrationTable::Add(uint32_t application, const protocol::SessionKeys& keys,
                                           uint32_t sequence) {
  std::list<Registration>& list = live_[application];
  while (list.size() >= limit_) {
    Wipe(list.front());
    list.pop_front();
  }
  Registration r;
  r.serial = nextSerial_++;
  r.keys = keys;
  r.lastSequence = sequence;
  list.push_back(r);
  Wipe(r);
  return list.back();
}

Registration* RegistrationTable::FindVerifying(uint32_t application, const uint8_t* message, size_t size) {
  if (size < protocol::kMacSize) return nullptr;
  auto it = live_.find(application);
  if (it == live_.end()) return nullptr;
  const size_t signedSize = size - protocol::kMacSize;
  // Newest first: the registration a client uses is most often its latest.
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    uint8_t mac[protocol::kMacSize];
    protocol::ComputeMac(r->keys.RequestKey, message, signedSize, mac);
    if (protocol::MacEquals(mac, message + signedSize)) return &*r;
  }
  return nullptr;
}

void RegistrationTable::Remove(uint32_t application, uint64_t serial) {
  auto it = live_.find(application);
  if (it == live_.end()) return;
  for (auto r = it->second.begin(); r != it->second.end(); ++r) {
    if (r->serial == serial) {
      Wipe(*r);
      it->second.erase(r);
      break;
    }
  }
  if (it->second.empty()) live_.erase(it);
}

void RegistrationTable::RemoveApplication(uint32_t application) {
  auto it = live_.find(application);
  if (it == live_.end()) return;
  for (Registration& r : it->second) Wipe(r);
  live_.erase(it);
}

void RegistrationTable::Clear() {
  for (auto& entry : live_) {
    for (Registration& r : entry.second) Wipe(r);
  }
  live_.clear();
}

size_t RegistrationTable::CountFor(uint32_t application) const {
  auto it = live_.find(application);
  return it == live_.end() ? 0 : it->second.size();
}

}  // namespace kivo::device
