// Small pieces every part of kivo_bench shares: failing loudly, timing,
// summarising samples, a private scratch directory for the emulator's sockets
// and the library's files, identity strings, and requests signed with a live
// session exactly as the library signs them (for the plain baselines).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kivolib.h"
#include "protocol/command_table.h"
#include "protocol/exchange_shapes.h"

namespace kivo::bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& what);
// Fails unless result is 0.
void Check(uint32_t result, const char* what);

inline double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
  double median = 0;
  double p99 = 0;
};
Stats Summarize(std::vector<double> samples);

// A private directory for one run: the provider sockets, the settings file
// and a fixed product UUID; the library's environment points at it. Removed
// with everything in it when the object goes.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  std::string Provider() const { return path_ + "/provider"; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Three identity strings that stay alive with the object; distinct tags give
// distinct applications, so each registration makes a session of its own.
class Identity {
 public:
  explicit Identity(const std::string& tag);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  const CountedString* id1() const { return &c1_; }
  const CountedString* id2() const { return &c2_; }
  const CountedString* id3() const { return &c3_; }

 private:
  std::u16string s1_, s2_, s3_;
  CountedString c1_{}, c2_{}, c3_{};
};

// A counted string over text, which must outlive it.
CountedString Counted(std::u16string& text);

// One request of the session, assembled, numbered and signed as the
// library's standard exchange does it (it takes the session's next sequence
// number, so the library's next request follows on).
Bytes SignedRequest(ApplicationHandle handle, protocol::CommandIndex index, const protocol::RequestLayout& layout);

// Device status of a storage response (offset 20); fails the run when the
// response is too short or the status is not 0.
void ExpectDeviceSuccess(const Bytes& response, const char* road);

// Lets parties threads go on together, as often as they all arrive.
class Barrier {
 public:
  explicit Barrier(size_t parties) : parties_(parties) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(lock_);
    const size_t generation = generation_;
    if (++waiting_ == parties_) {
      waiting_ = 0;
      ++generation_;
      released_.notify_all();
      return;
    }
    released_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  size_t parties_;
  size_t waiting_ = 0;
  size_t generation_ = 0;
};

// The machine's cores and load, for the header of the report.
unsigned CoreCount();
std::string LoadAverage();

}  // namespace kivo::bench
