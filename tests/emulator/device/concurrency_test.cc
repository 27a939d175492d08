// Handle called from many threads at once: applications of their own and
// registrations sharing one application, all answered correctly, with the
// device's accounting intact afterwards.
#include <atomic>
#include <thread>

#include "device_client.h"

namespace kivo::testing {
namespace {

TEST(DeviceConcurrency, ParallelClientsEachSeeTheirOwnData) {
  TempDir dir;
  device::DeviceConfig config;
  config.stateFile = dir.File("state.db");
  auto d = OpenDevice(config);
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads share one application through registrations of their
      // own; odd threads are applications of their own.
      DeviceClient client(*d, t % 2 == 0 ? Identity() : OtherIdentity(u"thread " + std::u16string(1, u'a' + t)));
      if (client.Register() != 0) {
        ++failures;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        std::vector<uint8_t> data(100 + round, static_cast<uint8_t>(t * 31 + round));
        Reply a = client.Call(cmd::kAllocateBlock, Params().U32(static_cast<uint32_t>(data.size())).U32(0).Name(u"t"));
        if (a.result != 0) {
          ++failures;
          continue;
        }
        const uint32_t block = a.Word(28);
        std::vector<uint8_t> got;
        if (client.Write(block, 0, data) != 0 || client.Read(block, 0, 4096, &got) != 0 || got != data ||
            client.Call(cmd::kDeallocateBlock, Params().U32(block)).result != 0) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  DeviceClient check(*d);
  ASSERT_EQ(check.Register(), 0u);
  EXPECT_EQ(check.Call(cmd::kGetBytesAvailable).Word(28), config.capacityBytes);
  EXPECT_EQ(check.Call(cmd::kGetRegisteredApplications, Params().U32(0)).Word(28), 1u + kThreads / 2);
  EXPECT_EQ(d->Log().Snapshot().size(), static_cast<size_t>(kThreads * (1 + 4 * kRounds) + 3));
}

}  // namespace
}  // namespace kivo::testing
