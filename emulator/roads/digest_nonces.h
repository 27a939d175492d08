// The server's Digest nonces: each one the roads hand out in a challenge,
// with its opaque value and the highest nonce count a client has used with
// it, found by the nonce itself in a keyed map, so that checking a request
// costs the same however many clients hold nonces.
//
// A nonce that goes unused for its lifetime expires; a request that repeats
// or goes back to an earlier count is a replay and ends the nonce. The
// nonces kept are bounded: beyond the bound the oldest are dropped first
// (their clients are challenged anew), so that clients collecting
// challenges cannot grow the emulator without end.
//
// Thread-safe; the lock is held for a map look-up, never for a digest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kivo::roads {

class DigestNonces {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{600};
  static constexpr size_t kMostNonces = size_t{1} << 20;

  explicit DigestNonces(std::chrono::seconds lifetime = kLifetime, size_t most = kMostNonces)
      : lifetime_(lifetime), most_(most < 1 ? 1 : most) {}
  DigestNonces(const DigestNonces&) = delete;
  DigestNonces& operator=(const DigestNonces&) = delete;

  // A fresh nonce (20 hex digits) and opaque value (8) for realm, recorded
  // at now. False when no random bytes could be had.
  bool Issue(const std::string& realm, std::string* nonce, std::string* opaque, Clock::time_point now = Clock::now());

  // Takes count (the nc value, hexadecimal text) for the nonce: true when
  // the nonce is live, realm and opaque are the ones it was issued with and
  // count is above every count used with it before. A count not above ends
  // the nonce.
  bool Accept(const std::string& realm, const std::string& nonce, const std::string& opaque, const std::string& count,
              Clock::time_point now = Clock::now());

  size_t Size();

 private:
  struct Entry {
    std::string realm;
    std::string opaque;
    uint64_t count = 0;        // highest nonce count accepted
    Clock::time_point used;    // issued, or last accepted
  };
  // Drops what expired and, beyond the bound, the oldest; lock_ held.
  void Sweep(Clock::time_point now);

  const std::chrono::seconds lifetime_;
  const size_t most_;
  std::mutex lock_;
  std::unordered_map<std::string, Entry> live_;  // guarded by lock_
  // Nonces in the order issued (or refreshed), for expiry and the bound;
  // may name nonces already gone. Guarded by lock_.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

// The nonces every SOAP road of the process hands out and checks.
DigestNonces& ServerDigestNonces();

}  // namespace kivo::roads
