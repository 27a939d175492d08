// One session used from many threads at once, and what no call may wait for:
// another session's exchange, or the application's trace hook calling back.
// Against the real emulator, over HTTP and over the local channel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/device.h"
#include "base/bytes.h"
#include "session_env.h"

namespace kivo {
namespace {

using testing::Identity;

constexpr uint32_t kMaxMessageSizeCode = 0x04000001;  // the local device's maximum-size query

// The real device, except that it can hold back one request of a given
// command until the test lets it go. The hold ends by itself after a bound
// far beyond anything the test waits for, and says so, so that a client that
// waits for the held exchange fails the test instead of hanging it.
class HoldingDevice : public device::Device {
 public:
  explicit HoldingDevice(std::unique_ptr<device::Device> inner) : inner_(std::move(inner)) {}

  std::vector<uint8_t> Handle(const uint8_t* request, size_t length, const device::RoadInfo& road) override {
    uint32_t code = 0;
    base::ByteView(request, length).U32At(4, &code);
    {
      std::unique_lock<std::mutex> lock(lock_);
      if (armed_ && code == heldCode_) {
        armed_ = false;
        holding_ = true;
        changed_.notify_all();
        releasedByTest_ = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        holding_ = false;
      }
    }
    return inner_->Handle(request, length, road);
  }
  void Reset() override { inner_->Reset(); }
  const device::DeviceConfig& Config() const override { return inner_->Config(); }
  device::RequestLog& Log() override { return inner_->Log(); }
  device::FaultPlan& Faults() override { return inner_->Faults(); }

  void HoldNext(uint32_t code) {
    std::lock_guard<std::mutex> lock(lock_);
    armed_ = true;
    heldCode_ = code;
    released_ = false;
  }
  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(lock_);
    released_ = true;
    changed_.notify_all();
  }
  bool ReleasedByTest() {
    std::lock_guard<std::mutex> lock(lock_);
    return releasedByTest_;
  }

 private:
  std::unique_ptr<device::Device> inner_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  uint32_t heldCode_ = 0;
  bool holding_ = false;
  bool released_ = false;
  bool releasedByTest_ = false;
};

class SharedSessionTest : public testing::SessionEnvironment {
 protected:
  // The local channel carries no credentials: registering without any (the
  // logged-on user) keeps one session per identity there.
  struct Road {
    const char* name;
    bool local;
  };

  void StartOn(const Road& road) {
    if (road.local) options_.device.codeVersions = {{"Legacy Mode", "True"}};
    Start();
  }

  uint32_t RegisterOn(const Road& road, ApplicationHandle* handle, const Identity& id) {
    if (!road.local) return Register(handle, id, emulator_->HttpUrl());
    return Register(handle, id, emulator_->HttpUrl(), nullptr, nullptr, &kLoggedOnUser);
  }

  // Starts the emulator around a HoldingDevice, with the local channel
  // serving what a URL of this machine asks.
  HoldingDevice* StartHolding() {
    options_.device.codeVersions = {{"Legacy Mode", "True"}};
    std::string error;
    std::unique_ptr<device::Device> real = device::Device::Open(options_.device, &error);
    EXPECT_NE(real, nullptr) << error;
    if (real == nullptr) return nullptr;
    auto holding = std::make_unique<HoldingDevice>(std::move(real));
    HoldingDevice* device = holding.get();
    emulator_ = emulator::Emulator::Start(options_, std::move(holding), &error);
    EXPECT_NE(emulator_, nullptr) << error;
    if (emulator_ == nullptr) return nullptr;
    uint32_t major = 2, minor = 0, revision = 0;
    EXPECT_EQ(KIVOLIB_Initialize(&major, &minor, &revision), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(KIVOLIB_InitializeCOMinThread(), KIVOLIB_STATUS_SUCCESS);
    return device;
  }

  static constexpr TransportOptions kLoggedOnUser{nullptr, nullptr, 1};
};

// Every registration of one identity refreshes the one shared session, and
// its operations run between the refreshes of other threads: each must be
// signed with the keys and sequence number the device issued last, and no
// refresh may release a copy another call is using.
TEST_F(SharedSessionTest, EightThreadsRegisteringOneIdentityAndUsingIt) {
  const Road roads[] = {{"http", false}, {"local", true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    StartOn(road);
    Identity id(u"shared-session");
    ApplicationHandle shared = nullptr;
    ASSERT_EQ(RegisterOn(road, &shared, id), KIVOLIB_STATUS_SUCCESS);

    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::atomic<uint32_t> lastFailure{0};
    std::atomic<int> otherHandles{0};
    auto check = [&](uint32_t result) {
      if (result != KIVOLIB_STATUS_SUCCESS) {
        ++failures;
        lastFailure = result;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        check(KIVOLIB_InitializeCOMinThread());
        for (int round = 0; round < kRounds; ++round) {
          ApplicationHandle h = nullptr;
          check(RegisterOn(road, &h, id));
          if (h != shared) ++otherHandles;
          uint32_t available = 0, t1 = 0, t2 = 0, appId = 0, error = 0;
          check(KIVOLIB_GetBytesAvailable(shared, &available));
          check(KIVOLIB_GetTimeoutValues(shared, &t1, &t2));
          uint32_t listValue = 0, count = 4, ids[4] = {};
          check(KIVOLIB_GetRegisteredApplications(shared, 0, &listValue, &count, ids));
          check(KIVOLIB_GetCurrentApplicationHandle(shared, &appId));
          KIVOLIB_GetLastNetworkError(shared, &error);
          if (error != 0) check(KIVOLIB_STATUS_NETWORK_FAILURE);
        }
        KIVOLIB_UninitializeCOMinThread();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << "last failure: " << lastFailure.load();
    EXPECT_EQ(otherHandles.load(), 0);
    EXPECT_EQ(SessionCount(), 1u);
    // Unregistering the shared handle ends the session for every thread.
    EXPECT_EQ(KIVOLIB_UnregisterApplication(shared), KIVOLIB_STATUS_SUCCESS);
    uint32_t available = 0;
    EXPECT_EQ(KIVOLIB_GetBytesAvailable(shared, &available), KIVOLIB_STATUS_INVALID_PARAMETER);
    TearDown();
    SetUp();
  }
}

// A registration waiting for the local device's maximum-size answer holds no
// lock that another session's calls need, whether they send nothing or run
// an exchange of their own.
TEST_F(SharedSessionTest, RegistrationWaitingForTheDeviceBlocksNoOtherSession) {
  HoldingDevice* device = StartHolding();
  ASSERT_NE(device, nullptr);
  const Road local{"local", true};
  Identity a(u"waits-for-nothing"), b(u"held-at-the-device");
  ApplicationHandle other = nullptr;
  ASSERT_EQ(RegisterOn(local, &other, a), KIVOLIB_STATUS_SUCCESS);

  device->HoldNext(kMaxMessageSizeCode);
  uint32_t heldResult = 0xFFFFFFFF;
  std::thread registering([&] {
    KIVOLIB_InitializeCOMinThread();
    ApplicationHandle h = nullptr;
    heldResult = RegisterOn(local, &h, b);
    KIVOLIB_UninitializeCOMinThread();
  });
  const bool holding = device->WaitUntilHolding();
  uint32_t appId = 0, available = 0;
  const uint32_t idResult = KIVOLIB_GetCurrentApplicationHandle(other, &appId);
  const uint32_t availableResult = KIVOLIB_GetBytesAvailable(other, &available);
  device->Release();
  registering.join();

  ASSERT_TRUE(holding);
  EXPECT_EQ(idResult, KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(availableResult, KIVOLIB_STATUS_SUCCESS);
  EXPECT_TRUE(device->ReleasedByTest()) << "a call on another session waited for the held exchange";
  EXPECT_EQ(heldResult, KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(SessionCount(), 2u);
}

// A trace hook that calls the library back, on the session it is watching:
// during a registration of another identity, during the watched session's
// own operations and during its refresh.
struct CallingHook {
  ApplicationHandle watched = nullptr;
  std::atomic<int> records{0};
  std::atomic<int> failures{0};

  static void Run(const KIVOLIB_TraceRecord*, void* context) {
    auto* self = static_cast<CallingHook*>(context);
    ++self->records;
    thread_local bool inside = false;  // the hook's own calls are traced too
    if (inside) return;
    inside = true;
    uint32_t appId = 0, available = 0, error = 0;
    if (KIVOLIB_GetCurrentApplicationHandle(self->watched, &appId) != KIVOLIB_STATUS_SUCCESS) ++self->failures;
    if (KIVOLIB_GetBytesAvailable(self->watched, &available) != KIVOLIB_STATUS_SUCCESS) ++self->failures;
    KIVOLIB_GetLastNetworkError(self->watched, &error);
    inside = false;
  }
};

TEST_F(SharedSessionTest, TraceHookMayCallTheLibrary) {
  const Road roads[] = {{"http", false}, {"local", true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    StartOn(road);
    Identity watchedId(u"watched"), otherId(u"registers-while-traced");
    CallingHook hook;
    ASSERT_EQ(RegisterOn(road, &hook.watched, watchedId), KIVOLIB_STATUS_SUCCESS);
    ASSERT_EQ(KIVOLIB_SetTraceHook(&CallingHook::Run, &hook), KIVOLIB_STATUS_SUCCESS);

    ApplicationHandle other = nullptr, again = nullptr;
    uint32_t available = 0;
    EXPECT_EQ(RegisterOn(road, &other, otherId), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(KIVOLIB_GetBytesAvailable(hook.watched, &available), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(RegisterOn(road, &again, watchedId), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(again, hook.watched);
    EXPECT_EQ(KIVOLIB_UnregisterApplication(other), KIVOLIB_STATUS_SUCCESS);

    KIVOLIB_SetTraceHook(nullptr, nullptr);
    EXPECT_GT(hook.records.load(), 0);
    EXPECT_EQ(hook.failures.load(), 0);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace kivo
