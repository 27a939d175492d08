// Soak: many threads, each with its own session, mix every kind of operation
// against the emulator while it injects faults (dropped connections, delays,
// broken digests, HTTP 500s). A client that retries what failed must end with
// every block holding exactly what it believes it wrote, and the library's
// heap must not grow while the sessions run.
//
// Every worker first makes kWarmUpOperations (registration, the first
// allocations, the device's tables growing); then they all go on together for
// KIVO_SOAK_SECONDS (default 15), and for as long as it takes to take
// kMinSamples heap samples. A slow or loaded machine makes the run longer,
// not the measurement shorter; every wait has its cap.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "api/session_env.h"
#include "device/faults.h"

namespace kivo {
namespace {

using device::Fault;
using device::FaultKind;
using testing::Identity;

constexpr uint32_t kBlockSize = 48 * 1024;
constexpr int kThreads = 8;
constexpr int kMaxAttempts = 50;
constexpr uint64_t kWarmUpOperations = 300;
constexpr size_t kMinSamples = 16;
constexpr auto kWarmUpCap = std::chrono::seconds(300);
constexpr auto kSamplingCap = std::chrono::seconds(120);  // past KIVO_SOAK_SECONDS

int SoakSeconds() {
  const char* s = std::getenv("KIVO_SOAK_SECONDS");
  int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 15;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

// Retries an operation the way a careful application does: until it
// succeeds, as long as the failure is one a fault can cause.
template <typename Op>
uint32_t Retry(Op&& op) {
  uint32_t result = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    result = op();
    if (result == KIVOLIB_STATUS_SUCCESS) return result;
  }
  return result;
}

struct Worker {
  explicit Worker(int index) : identity(u"soak", std::u16string(u"worker-") + static_cast<char16_t>(u'A' + index)) {}
  Identity identity;
  ApplicationHandle handle = nullptr;
  uint32_t block = 0;
  std::vector<uint8_t> model = std::vector<uint8_t>(kBlockSize, 0);
  uint64_t operations = 0;
  uint64_t failures = 0;  // failed attempts that were retried
  std::string error;
};

class SoakTest : public testing::SessionEnvironment {};

TEST_F(SoakTest, MixedOperationsUnderFaultsKeepEveryByte) {
  options_.device.capacityBytes = 8u << 20;
  ASSERT_NO_FATAL_FAILURE(Start());  // no emulator (no port to listen on): nothing to soak
  const std::string url = emulator_->HttpUrl();
  std::atomic<bool> running{true};  // the faulter and the sampler
  std::atomic<bool> stop{false};     // the workers

  // Faults, a few per second, of every road-level and digest kind.
  std::thread faulter([&] {
    std::mt19937 rng(7);
    const Fault kinds[] = {{FaultKind::kDropConnection, 0}, {FaultKind::kDelay, 30}, {FaultKind::kBrokenDigest, 0},
                           {FaultKind::kHttpStatus, 500}, {FaultKind::kWrongSequence, 0}};
    while (running.load()) {
      emulator_->device().Faults().Add(kinds[rng() % (sizeof kinds / sizeof kinds[0])]);
      emulator_->device().Log().Clear();  // the emulator's own log must not count as growth
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    emulator_->device().Faults().Clear();
  });

  // Heap samples while every session is live, once every worker is past its
  // warm-up.
  std::atomic<int> warmedUp{0};
  std::atomic<int> finished{0};
  std::mutex samplesLock;
  std::vector<size_t> samples;
  auto sampleCount = [&] {
    std::lock_guard<std::mutex> lock(samplesLock);
    return samples.size();
  };
  std::thread sampler([&] {
    while (running.load()) {
      if (warmedUp.load() == kThreads) {
        const size_t inUse = HeapInUse();
        std::lock_guard<std::mutex> lock(samplesLock);
        samples.push_back(inUse);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < kThreads; ++i) workers.push_back(std::make_unique<Worker>(i));
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&, worker = w.get()] {
      Worker& me = *worker;
      struct Finished {
        std::atomic<int>& count;
        ~Finished() { ++count; }
      } finishedOnReturn{finished};
      KIVOLIB_InitializeCOMinThread();
      std::mt19937 rng(static_cast<uint32_t>(std::hash<std::u16string>()(me.identity.s2)));
      auto counted = [&](uint32_t r) {
        if (r != KIVOLIB_STATUS_SUCCESS) ++me.failures;
        return r;
      };
      if (Retry([&] { return counted(Register(&me.handle, me.identity, url)); }) != 0) {
        me.error = "registration failed";
        return;
      }
      CountedString noName{0, 0, nullptr};
      if (Retry([&] { return counted(KIVOLIB_AllocateBlock(me.handle, kBlockSize, 0, &noName, &me.block)); }) != 0) {
        me.error = "allocation failed";
        return;
      }
      std::vector<uint8_t> data(kBlockSize), back(kBlockSize);
      while (!stop.load() && me.error.empty()) {
        if (++me.operations == kWarmUpOperations) ++warmedUp;
        const uint32_t offset = rng() % kBlockSize;
        const uint32_t size = 1 + rng() % std::min<uint32_t>(kBlockSize - offset, 9000);
        switch (rng() % 6) {
          case 0:
          case 1: {  // write, retrying the rest after a failure midway
            for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(rng());
            uint32_t done = 0;
            uint32_t r = Retry([&] {
              uint32_t written = 0;
              uint32_t result = counted(
                  KIVOLIB_WriteBlock(me.handle, me.block, offset + done, size - done, &written, data.data() + done));
              done += written;
              return result;
            });
            if (r != 0) me.error = "write kept failing: " + std::to_string(r);
            std::memcpy(me.model.data() + offset, data.data(), size);
            break;
          }
          case 2: {  // read and compare what arrived
            uint32_t got = 0;
            if (counted(KIVOLIB_ReadBlock(me.handle, me.block, offset, size, &got, back.data())) == 0 &&
                (got != size || std::memcmp(back.data(), me.model.data() + offset, size) != 0)) {
              me.error = "read returned other bytes than written";
            }
            break;
          }
          case 3: {
            uint32_t available = 0, t1 = 0, t2 = 0, limit = 0;
            counted(KIVOLIB_GetBytesAvailable(me.handle, &available));
            counted(KIVOLIB_GetTimeoutValues(me.handle, &t1, &t2));
            counted(KIVOLIB_GetBlockWriteEraseLimit(me.handle, me.block, &limit));
            break;
          }
          case 4: {
            uint32_t value = 0, count = 16, handles[16];
            counted(KIVOLIB_GetAllocatedBlocks(me.handle, 0, 0, &value, &count, handles));
            char16_t name[32];
            BlockAttributes attributes{0, 0, {0, sizeof name, name}};
            BlockAttributes* record = &attributes;
            counted(KIVOLIB_GetBlockAttributes(me.handle, me.block, &record));
            if (counted(KIVOLIB_LockBlock(me.handle, me.block)) == 0) {
              Retry([&] { return counted(KIVOLIB_UnlockBlock(me.handle, me.block)); });
            }
            break;
          }
          default: {  // a group with members, then gone again
            char16_t text[] = u"soak";
            CountedString groupName{8, 8, text};
            uint32_t group = 0;
            if (counted(KIVOLIB_AddPermissionsGroup(me.handle, 0, 7, &groupName, &group)) == 0) {
              uint32_t members[3] = {1, 2, 3}, value = 0, count = 3, listed[3];
              counted(KIVOLIB_AddPermissionsGroupMembers(me.handle, 0, group, 3, members));
              counted(KIVOLIB_GetPermissionsGroupMembers(me.handle, 0, group, 0, &value, &count, listed));
              Retry([&] { return counted(KIVOLIB_RemovePermissionsGroup(me.handle, 0, group)); });
            }
            break;
          }
        }
      }
    });
  }
  // Waits until done() or the cap, or until a worker has given up (a worker
  // ends before the stop only on an error).
  auto waitUntil = [&](auto done, std::chrono::steady_clock::duration cap) {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!done() && finished.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  waitUntil([&] { return warmedUp.load() == kThreads; }, kWarmUpCap);
  const auto measuredUntil = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  waitUntil([&] { return std::chrono::steady_clock::now() >= measuredUntil && sampleCount() >= kMinSamples; },
            std::chrono::seconds(SoakSeconds()) + kSamplingCap);
  stop = true;
  for (auto& t : threads) t.join();
  running = false;
  faulter.join();
  sampler.join();

  // With the faults gone, every block must hold exactly the model.
  uint64_t operations = 0, failures = 0;
  for (auto& w : workers) {
    ASSERT_TRUE(w->error.empty()) << w->error;
    std::vector<uint8_t> back(kBlockSize);
    uint32_t got = 0;
    ASSERT_EQ(KIVOLIB_ReadBlock(w->handle, w->block, 0, kBlockSize, &got, back.data()), KIVOLIB_STATUS_SUCCESS);
    ASSERT_EQ(got, kBlockSize);
    EXPECT_EQ(std::memcmp(back.data(), w->model.data(), kBlockSize), 0);
    operations += w->operations;
    failures += w->failures;
    EXPECT_EQ(KIVOLIB_UnregisterApplication(w->handle), KIVOLIB_STATUS_SUCCESS);
  }

  // Heap growth between the first and the last quarter of the run.
  ASSERT_EQ(warmedUp.load(), kThreads) << "the workers did not all make " << kWarmUpOperations << " operations in "
                                       << kWarmUpCap.count() << " s";
  ASSERT_GE(samples.size(), kMinSamples) << "the run was too short to measure the heap";
  const size_t quarter = samples.size() / 4;
  auto median = [](std::vector<size_t> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const size_t early = median(std::vector<size_t>(samples.begin() + 1, samples.begin() + 1 + quarter));
  const size_t late = median(std::vector<size_t>(samples.end() - quarter, samples.end()));
  const long growth = static_cast<long>(late) - static_cast<long>(early);
  std::printf("soak: %d threads, %llu operations, %llu failed attempts retried, heap %zu -> %zu bytes (%+ld)\n",
              kThreads, static_cast<unsigned long long>(operations), static_cast<unsigned long long>(failures), early,
              late, growth);
  EXPECT_GT(failures, 0u);  // the faults did reach the client
  EXPECT_LT(growth, 1l << 20) << "the heap grew while the sessions ran";
}

}  // namespace
}  // namespace kivo
