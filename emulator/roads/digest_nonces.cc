// The keyed store of the server's Digest nonces.
#include "roads/digest_nonces.h"

#include <openssl/rand.h>


namespace kivo::roads {

namespace {

bool RandomHex(size_t bytes, std::string* out) {
  unsigned char raw[16];
  if (bytes > sizeof raw || RAND_bytes(raw, static_cast<int>(bytes)) != 1) return false;
  static const char kDigits[] = "0123456789abcdef";
  out->clear();
  for (size_t i = 0; i < bytes; ++i) {
    out->push_back(kDigits[raw[i] >> 4]);
    out->push_back(kDigits[raw[i] & 0x0F]);
  }
  return true;
}

// The nonce count as a number: hexadecimal digits only (at most 16);
// false for anything else.
bool ParseCount(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint64_t>(digit);
  }
  *value = v;
  return true;
}

}  // namespace

bool DigestNonces::Issue(const std::string& realm, std::string* nonce, std::string* opaque, Clock::time_point now) {
  std::string n, o;
  if (!RandomHex(10, &n) || !RandomHex(4, &o)) return false;
  std::lock_guard<std::mutex> lock(lock_);
  Sweep(now);
  auto inserted = live_.emplace(n, Entry{realm, o, 0, now});
  if (!inserted.second) return false;  // the same 80 random bits twice: take no chances
  order_.emplace_back(now, n);
  *nonce = std::move(n);
  *opaque = std::move(o);
  return true;
}

bool DigestNonces::Accept(const std::string& realm, const std::string& nonce, const std::string& opaque,
                          const std::string& count, Clock::time_point now) {
  uint64_t nc = 0;
  const bool countOk = ParseCount(count, &nc);
  std::lock_guard<std::mutex> lock(lock_);
  auto it = live_.find(nonce);
  if (it == live_.end()) return false;
  Entry& e = it->second;
  if (now - e.used > lifetime_) {
    live_.erase(it);
    return false;
  }
  if (e.realm != realm || e.opaque != opaque) return false;
  if (!countOk || nc <= e.count) {
    live_.erase(it);  // a replay (or a count that cannot be one): the nonce ends
    return false;
  }
  e.count = nc;
  e.used = now;
  return true;
}

size_t DigestNonces::Size() {
  std::lock_guard<std::mutex> lock(lock_);
  return live_.size();
}

void DigestNonces::Sweep(Clock::time_point now) {
  while (!order_.empty()) {
    auto& front = order_.front();
    const bool full = live_.size() >= most_;
    if (!full && now - front.first <= lifetime_) break;  // everything behind it is younger
    auto it = live_.find(front.second);
    if (it != live_.end()) {
      if (!full && now - it->second.used <= lifetime_) {
        // Used since it was queued: queue it again at its last use.
        order_.emplace_back(it->second.used, front.second);
      } else {
        live_.erase(it);
      }
    }
    order_.pop_front();
  }
}

DigestNonces& ServerDigestNonces() {
  static DigestNonces* nonces = new DigestNonces();  // never destroyed: roads may serve until exit
  return *nonces;
}

}  // namespace kivo::roads
