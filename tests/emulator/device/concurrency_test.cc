// Handle called from many threads at once: applications of their own and
// registrations sharing one application, all answered correctly, with the
// device's accounting intact afterwards; many clients on one block and one
// sequence number sent by many threads at once, in a state file and in
// memory.
#include <atomic>
#include <thread>

#include "device/statuses.h"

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

// The two kinds of state: a file (WAL; readers beside a writer) and memory
// (readers together, a writer alone).
std::unique_ptr<device::Device> OpenState(bool onFile, const TempDir& dir, device::DeviceConfig* config) {
  if (onFile) config->stateFile = dir.File("state.db");
  return OpenDevice(*config);
}

// Registrations of one application write their own slices of one block
// and read the whole block between writes: every write lands (each slice
// holds its last value) and every write is counted once against the
// block's limit, a count that each write reads and raises.
TEST(DeviceConcurrency, RegistrationsOfOneApplicationShareOneBlockWithoutLostWrites) {
  for (bool onFile : {true, false}) {
    SCOPED_TRACE(onFile ? "state file" : "memory");
    TempDir dir;
    device::DeviceConfig config;
    auto d = OpenState(onFile, dir, &config);
    constexpr uint32_t kThreads = 12;
    constexpr uint32_t kRounds = 30;
    constexpr uint32_t kSlice = 8;
    DeviceClient owner(*d);
    ASSERT_EQ(owner.Register(), 0u);
    const uint32_t block = owner.Allocate(kThreads * kSlice);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        DeviceClient client(*d);
        if (client.Register() != 0) {
          ++failures;
          return;
        }
        for (uint32_t round = 1; round <= kRounds; ++round) {
          std::vector<uint8_t> mine(kSlice, static_cast<uint8_t>(t * kRounds + round));
          std::vector<uint8_t> whole;
          if (client.Write(block, t * kSlice, mine) != 0 || client.Read(block, 0, kThreads * kSlice, &whole) != 0 ||
              !std::equal(mine.begin(), mine.end(), whole.begin() + t * kSlice) ||
              client.Call(cmd::kGetBytesAvailable).result != 0) {
            ++failures;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<uint8_t> whole;
    ASSERT_EQ(owner.Read(block, 0, kThreads * kSlice, &whole), 0u);
    for (uint32_t t = 0; t < kThreads; ++t) {
      EXPECT_EQ(whole[t * kSlice], static_cast<uint8_t>(t * kRounds + kRounds)) << "slice " << t;
    }
    EXPECT_EQ(owner.Call(cmd::kGetBlockWriteEraseLimit, Params().U32(block)).Word(24), kThreads * kRounds);
  }
}

// The same signed writes (one registration, numbers 2..N+1) sent by many
// threads at once: each number is accepted at most once, every other copy
// is refused as replayed, and the block counts exactly the accepted ones.
TEST(DeviceConcurrency, OneSequenceNumberIsAcceptedOnceWhateverTheThreads) {
  for (bool onFile : {true, false}) {
    SCOPED_TRACE(onFile ? "state file" : "memory");
    TempDir dir;
    device::DeviceConfig config;
    auto d = OpenState(onFile, dir, &config);
    DeviceClient client(*d);
    ASSERT_EQ(client.Register(), 0u);
    const uint32_t block = client.Allocate(64);
    constexpr size_t kRequests = 60;
    constexpr int kThreads = 8;
    std::vector<std::vector<uint8_t>> requests;
    for (size_t i = 0; i < kRequests; ++i) {
      Params params = Params().U32(block).U32(0).U32(1).Bytes({static_cast<uint8_t>(i)});
      protocol::MessageBuffer buffer(protocol::kMaxMessageSize);
      buffer.AppendZeros(20);
      buffer.AppendU32(client.id());
      buffer.Append(params.data(), params.size());
      ASSERT_EQ(protocol::BuildRequest(&client.session(), cmd::kWriteBlock,
                                       static_cast<uint32_t>(buffer.size() + protocol::kMacSize), buffer),
                0u);
      requests.emplace_back(buffer.data(), buffer.data() + buffer.size());
    }
    std::vector<std::atomic<int>> accepted(kRequests);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (size_t i = 0; i < kRequests; ++i) {
          const uint32_t status = WordAt(Send(*d, requests[i]), 20);
          if (status == 0) {
            ++accepted[i];
          } else if (status != device::status::kSequenceReplayed) {
            ++unexpected;
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    uint32_t total = 0;
    for (size_t i = 0; i < kRequests; ++i) {
      EXPECT_LE(accepted[i].load(), 1) << "request " << i;
      total += static_cast<uint32_t>(accepted[i].load());
    }
    EXPECT_GE(total, 1u);
    EXPECT_EQ(client.Call(cmd::kGetBlockWriteEraseLimit, Params().U32(block)).Word(24), total);
  }
}

}  // namespace
}  // namespace kivo::testing
