// Registration and the session operations of the application family against
// the real emulator, over HTTP with Digest and over the local channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "device/faults.h"
#include "platform/clock.h"
#include "protocol/command_table.h"
#include "protocol/session.h"
#include "session_env.h"

namespace kivo {
namespace {

using device::Fault;
using device::FaultKind;
using testing::Identity;
namespace command = protocol::command;

constexpr uint32_t kCodeVersionsCode = 0x0400001A;

class RegistrationTest : public testing::SessionEnvironment {
 protected:
  size_t CodeVersionRequests() {
    size_t n = 0;
    for (const auto& e : emulator_->device().Log().Snapshot()) n += e.commandCode == kCodeVersionsCode ? 1 : 0;
    return n;
  }
};

TEST_F(RegistrationTest, UrlNamingThisMachineStaysOnHttpWhenNotInLegacyMode) {
  Start();
  Identity id;
  ApplicationHandle h = nullptr;
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(CountRequests(command::kRegisterApplication, "http"), 1u);
  EXPECT_EQ(CodeVersionRequests(), 2u);  // the registration's and the version query's decision

  uint32_t appId = 0, available = 0, t1 = 0, t2 = 0;
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(h, &appId), KIVOLIB_STATUS_SUCCESS);
  EXPECT_NE(appId, 0u);
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(available, options_.device.capacityBytes);
  EXPECT_EQ(KIVOLIB_GetTimeoutValues(h, &t1, &t2), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(t1, options_.device.timeoutValue1);
  EXPECT_EQ(t2, options_.device.timeoutValue2);

  uint32_t listValue = 0, count = 8, ids[8] = {};
  EXPECT_EQ(KIVOLIB_GetRegisteredApplications(h, 0, &listValue, &count, ids), KIVOLIB_STATUS_SUCCESS);
  ASSERT_GE(count, 1u);
  EXPECT_NE(std::find(ids, ids + count, appId), ids + count);

  char16_t b1[32] = {}, b2[32] = {};
  ApplicationAttributes attributes{{0, sizeof b1, b1}, {0, sizeof b2, b2}};
  EXPECT_EQ(KIVOLIB_GetApplicationAttributes(h, appId, &attributes), KIVOLIB_STATUS_SUCCESS);
  EXPECT_GT(attributes.AttributeString1.Length, 0u);

  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_INVALID_PARAMETER);
}

TEST_F(RegistrationTest, LegacyModeMovesTheUrlToTheLocalChannel) {
  struct Case {
    uint32_t reported;
    uint32_t expected;
  } cases[] = {{2048, 2048}, {8192, 4160}};
  for (const Case& c : cases) {
    options_.device.codeVersions = {{"Legacy Mode", "True"}};
    options_.device.localMaxMessageSize = c.reported;
    Start();
    Identity id;
    ApplicationHandle h = nullptr;
    ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(CountRequests(command::kRegisterApplication, "local-primary"), 1u);
    EXPECT_EQ(CountRequests(command::kRegisterApplication, "http"), 0u);
    auto* session = protocol::FromHandle(h);
    EXPECT_EQ(session->TargetUrl, nullptr);
    EXPECT_EQ(session->UserName, nullptr);
    EXPECT_EQ(session->ProtectedPassword, nullptr);
    EXPECT_EQ(session->MaxMessageSize, c.expected);
    uint32_t available = 0;
    EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(CountRequests(command::kGetBytesAvailable, "local-primary"), 1u);
    TearDown();
    SetUp();
  }
}

TEST_F(RegistrationTest, ApiVersionQueries) {
  options_.device.apiMinor = 5;
  Start();
  ApiVersion v{9, 9};
  // Refused before any traffic.
  EXPECT_EQ(KIVOLIB_GetAPIVersion(testing::kUser16, nullptr, emulator_->HttpUrl().c_str(), &v),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  TransportOptions kerberos{nullptr, nullptr, 1};
  EXPECT_EQ(KIVOLIB_GetAPIVersionEx(&v, testing::kUser16, nullptr, emulator_->HttpUrl().c_str(), &kerberos),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_GetAPIVersion(testing::kUser16, testing::kPassword16, "http://127.0.0.1/StorageService", &v),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_GetAPIVersionEx(&v, testing::kUser16, testing::kPassword16, nullptr, nullptr),
            KIVOLIB_STATUS_NO_TARGET);
  EXPECT_EQ(KIVOLIB_GetAPIVersion(testing::kUser16, testing::kPassword16, emulator_->HttpUrl().c_str(), nullptr),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(emulator_->device().Log().Snapshot().empty());
  EXPECT_EQ(v.Major, 9);

  EXPECT_EQ(KIVOLIB_GetAPIVersion(testing::kUser16, testing::kPassword16, emulator_->HttpUrl().c_str(), &v),
            KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(v.Major, 1);
  EXPECT_EQ(v.Minor, 5);
  // No URL: the local device, which is not in legacy mode here.
  EXPECT_EQ(KIVOLIB_GetAPIVersion(nullptr, nullptr, nullptr, &v), KIVOLIB_STATUS_NO_TARGET);

  // A session to a device of minor 5 sends minor 3.
  Identity id;
  ApplicationHandle h = nullptr;
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(protocol::FromHandle(h)->ProtocolMinor, 3);
}

TEST_F(RegistrationTest, LocalDeviceWithoutUrl) {
  // Code versions that decide nothing: the API version still goes local.
  options_.device.codeVersions = {{"Flash", "3.2.1"}};
  Start();
  ApiVersion v{};
  EXPECT_EQ(KIVOLIB_GetAPIVersion(nullptr, nullptr, nullptr, &v), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(v.Major, 1);
  EXPECT_EQ(CountRequests(command::kGetApiVersion, "local-primary"), 1u);
}

TEST_F(RegistrationTest, DeviceMajorVersionAndMinorCap) {
  options_.device.apiMajor = 2;
  Start();
  Identity id;
  ApplicationHandle h = reinterpret_cast<ApplicationHandle>(0x1);
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_UNSUPPORTED_API_VERSION);
  EXPECT_EQ(h, nullptr);  // failures from the version query on clear the output
  EXPECT_EQ(SessionCount(), 0u);
}

TEST_F(RegistrationTest, ArgumentChecks) {
  Start();
  Identity ok;
  std::u16string ascii64(64, u'a'), ascii65(65, u'a'), twoByte33(33, u'\u00e9');
  Identity limit64(ascii64), limit65(ascii65), wide(twoByte33);
  ApplicationHandle h = reinterpret_cast<ApplicationHandle>(0x1);

  EXPECT_EQ(KIVOLIB_RegisterApplicationEx(&h, nullptr, nullptr, nullptr, nullptr, &ok.id1, &ok.id2, &ok.id3, nullptr),
            KIVOLIB_STATUS_NO_TARGET);
  EXPECT_EQ(Register(nullptr, ok, emulator_->HttpUrl()), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Register(&h, limit65, emulator_->HttpUrl()), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, reinterpret_cast<ApplicationHandle>(0x1));  // argument refusals leave the output
  EXPECT_EQ(Register(&h, wide, emulator_->HttpUrl()), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, reinterpret_cast<ApplicationHandle>(0x1));
  EXPECT_EQ(Register(&h, ok, emulator_->HttpUrl(), testing::kUser16, nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, reinterpret_cast<ApplicationHandle>(0x1));
  // A URL without a port is refused by the version query, after the output
  // was cleared.
  EXPECT_EQ(Register(&h, ok, "http://127.0.0.1/StorageService"), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(emulator_->device().Log().Snapshot().empty());  // nothing reached the device

  EXPECT_EQ(Register(&h, limit64, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
}

TEST_F(RegistrationTest, IntegratedLogonStoresNoCredentials) {
  options_.authSchemes = roads::kAuthNone;
  Start();
  Identity id;
  TransportOptions kerberos{nullptr, nullptr, 1};
  ApplicationHandle h = nullptr;
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl(), testing::kUser16, nullptr, &kerberos),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl(), nullptr, nullptr, &kerberos), KIVOLIB_STATUS_SUCCESS);
  auto* session = protocol::FromHandle(h);
  EXPECT_NE(session->TargetUrl, nullptr);
  EXPECT_EQ(session->UserName, nullptr);
  EXPECT_EQ(session->ProtectedPassword, nullptr);
  EXPECT_EQ(session->Options, &kerberos);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SUCCESS);
}

TEST_F(RegistrationTest, NullUrlBeforeStart) {
  Identity ok;
  ApplicationHandle h = nullptr;
  EXPECT_EQ(KIVOLIB_RegisterApplicationEx(&h, nullptr, nullptr, nullptr, nullptr, &ok.id1, &ok.id2, &ok.id3, nullptr),
            KIVOLIB_STATUS_NO_TARGET);
  EXPECT_EQ(KIVOLIB_RegisterApplicationEx(&h, nullptr, nullptr, "http://127.0.0.1:1/x", nullptr, &ok.id1, &ok.id2,
                                          &ok.id3, nullptr),
            KIVOLIB_STATUS_NOT_INITIALIZED);
}

TEST_F(RegistrationTest, RegisteringAgainRefreshesTheSameRecord) {
  options_.authSchemes = roads::kAuthNone;  // any user name is accepted
  Start();
  Identity id;
  ApplicationHandle first = nullptr, again = nullptr, otherUser = nullptr;
  ASSERT_EQ(Register(&first, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  uint32_t available = 0;
  ASSERT_EQ(KIVOLIB_GetBytesAvailable(first, &available), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(protocol::FromHandle(first)->SequenceNumber, 3u);

  ASSERT_EQ(Register(&again, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(again, first);
  EXPECT_EQ(SessionCount(), 1u);
  EXPECT_EQ(protocol::FromHandle(first)->SequenceNumber, 2u);  // fresh keys, numbering restarts
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(first, &available), KIVOLIB_STATUS_SUCCESS);

  ASSERT_EQ(Register(&otherUser, id, emulator_->HttpUrl(), u"operator", u"secret"), KIVOLIB_STATUS_SUCCESS);
  EXPECT_NE(otherUser, first);
  EXPECT_EQ(SessionCount(), 2u);
  uint32_t a = 0, b = 0;
  KIVOLIB_GetCurrentApplicationHandle(first, &a);
  KIVOLIB_GetCurrentApplicationHandle(otherUser, &b);
  EXPECT_EQ(a, b);  // one application, two sessions
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(first, &available), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(otherUser, &available), KIVOLIB_STATUS_SUCCESS);

  // Another host identifier is another application.
  uint8_t host[16] = {1, 2, 3};
  ApplicationHandle elsewhere = nullptr;
  ASSERT_EQ(Register(&elsewhere, id, emulator_->HttpUrl(), testing::kUser16, testing::kPassword16, nullptr, host),
            KIVOLIB_STATUS_SUCCESS);
  uint32_t c = 0;
  KIVOLIB_GetCurrentApplicationHandle(elsewhere, &c);
  EXPECT_NE(c, a);
}

// Whether a registration refreshes an earlier record depends only on what the
// record keeps: the target after the local-channel decision, and a user name
// only when a password came with it. Each step names the record it must
// return (an earlier step's, or a new one: its own index).
TEST_F(RegistrationTest, RefreshFollowsTheStoredTargetAndUserName) {
  const TransportOptions integrated{nullptr, nullptr, 1};
  const TransportOptions anyCredentials{nullptr, nullptr, 2};
  struct Step {
    const char16_t* user;
    const char16_t* password;
    const TransportOptions* options;
    size_t sameAs;
  };
  struct Case {
    const char* name;
    bool legacy;
    std::vector<Step> steps;
  } cases[] = {
      // The URL names this machine and goes over the local channel, where no
      // user name is kept: the later calls without one find the first record.
      {"local channel",
       true,
       {{testing::kUser16, testing::kPassword16, nullptr, 0}, {nullptr, nullptr, &integrated, 0},
        {nullptr, nullptr, &integrated, 0}}},
      // A user name without a password is not kept either.
      {"user name without password",
       false,
       {{testing::kUser16, nullptr, &anyCredentials, 0}, {nullptr, nullptr, &integrated, 0},
        {nullptr, nullptr, &integrated, 0}}},
      // The refresh without a password drops the kept user name, so the same
      // call once more no longer matches it.
      {"password dropped",
       false,
       {{testing::kUser16, testing::kPassword16, nullptr, 0}, {testing::kUser16, nullptr, &anyCredentials, 0},
        {testing::kUser16, nullptr, &anyCredentials, 2}}},
  };
  const auto plainVersions = options_.device.codeVersions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.authSchemes = roads::kAuthNone;
    options_.device.codeVersions = plainVersions;
    if (c.legacy) options_.device.codeVersions = {{"Legacy Mode", "True"}};
    Start();
    Identity id;
    std::vector<ApplicationHandle> handles;
    for (const Step& step : c.steps) {
      ApplicationHandle h = nullptr;
      ASSERT_EQ(Register(&h, id, emulator_->HttpUrl(), step.user, step.password, step.options),
                KIVOLIB_STATUS_SUCCESS);
      handles.push_back(h);
      EXPECT_EQ(h, handles[step.sameAs]) << "step " << handles.size() - 1;
    }
    std::vector<ApplicationHandle> distinct(handles);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(SessionCount(), distinct.size());
    uint32_t first = 0;
    ASSERT_EQ(KIVOLIB_GetCurrentApplicationHandle(handles[0], &first), KIVOLIB_STATUS_SUCCESS);
    for (ApplicationHandle h : distinct) {
      uint32_t available = 0, appId = 0;
      EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SUCCESS);
      EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(h, &appId), KIVOLIB_STATUS_SUCCESS);
      EXPECT_EQ(appId, first);
    }
    TearDown();
    SetUp();
  }
}

std::atomic<uint32_t> gNow{0};
uint32_t FakeClock() { return gNow.load(); }

TEST_F(RegistrationTest, IdleSessionIsRefusedUntilRegisteredAgain) {
  options_.device.timeoutValue1 = 30;
  Start();
  gNow = platform::NowSeconds();
  platform::SetClockForTesting(&FakeClock);
  Identity id;
  ApplicationHandle h = nullptr;
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(protocol::FromHandle(h)->IdleTimeout, 30u);
  gNow += 31;
  uint32_t available = 0;
  size_t before = emulator_->device().Log().Snapshot().size();
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SESSION_TIMED_OUT);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SESSION_TIMED_OUT);
  EXPECT_EQ(emulator_->device().Log().Snapshot().size(), before);  // nothing sent

  ApplicationHandle again = nullptr;
  ASSERT_EQ(Register(&again, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(again, h);
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SUCCESS);
  platform::SetClockForTesting(nullptr);
}

TEST_F(RegistrationTest, DeviceStatusesAndFaultsPassThrough) {
  Start();
  Identity id;
  ApplicationHandle h = nullptr;
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  auto& faults = emulator_->device().Faults();

  uint32_t available = 12345;
  faults.Add(Fault{FaultKind::kStatus, 0x2222, command::kGetBytesAvailable});
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), 0x2222u);
  EXPECT_EQ(available, 12345u);
  faults.Add(Fault{FaultKind::kBrokenDigest, 0, command::kGetBytesAvailable});
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  faults.Add(Fault{FaultKind::kWrongSequence, 0, command::kGetBytesAvailable});
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  faults.Add(Fault{FaultKind::kWrongSize, 4, command::kGetBytesAvailable});
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_GENERAL_FAILURE);
  EXPECT_EQ(available, 12345u);

  // A refused unregistration keeps the session usable.
  faults.Add(Fault{FaultKind::kStatus, 0x2223, command::kUnregisterApplication});
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), 0x2223u);
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SUCCESS);

  // A failed removal keeps it too; a successful one ends it.
  faults.Add(Fault{FaultKind::kStatus, 0x2224, command::kRemoveApplication});
  EXPECT_EQ(KIVOLIB_RemoveApplication(h), 0x2224u);
  EXPECT_EQ(KIVOLIB_RemoveApplication(h), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_INVALID_PARAMETER);
}

TEST_F(RegistrationTest, RegistrationResponseChecksAndTimeoutFallback) {
  Start();
  Identity id;
  auto& faults = emulator_->device().Faults();
  ApplicationHandle h = nullptr;
  faults.Add(Fault{FaultKind::kWrongSize, 1, command::kRegisterApplication});
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_GENERAL_FAILURE);  // 121 bytes
  faults.Add(Fault{FaultKind::kWrongSequence, 0, command::kRegisterApplication});
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  faults.Add(Fault{FaultKind::kStatus, 0x2225, command::kRegisterApplication});
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl()), 0x2225u);
  EXPECT_EQ(SessionCount(), 0u);

  // The timeout exchange failing does not fail the registration.
  faults.Add(Fault{FaultKind::kStatus, 0x2226, command::kGetTimeoutValues});
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(protocol::FromHandle(h)->IdleTimeout, 3600u);
  EXPECT_EQ(protocol::FromHandle(h)->SecondTimeout, 600u);
}

// Whether the session keys of a wrapped registration response are unwrapped:
// a zero counter never; otherwise when the transaction was an alternate one,
// the CRYPTO setting is unreadable, or it is 1.
TEST_F(RegistrationTest, KeyUnwrappingDecision) {
  struct Case {
    const char* what;
    bool wrap;
    const char* crypto;  // settings line, or null for none
    bool asmx;
    bool fallbackOnly;
    bool usable;  // the session's first authenticated exchange works
  } cases[] = {
      {"clear keys, CRYPTO=1", false, "CRYPTO=1", false, false, true},
      {"clear keys, CRYPTO=0", false, "CRYPTO=0", false, false, true},
      {"wrapped, CRYPTO absent", true, nullptr, false, false, true},
      {"wrapped, CRYPTO unreadable", true, "CRYPTO=banana", false, false, true},
      {"wrapped, CRYPTO=1", true, "CRYPTO=1", false, false, true},
      {"wrapped, CRYPTO=0, plain endpoint", true, "CRYPTO=0", false, false, false},
      {"wrapped, CRYPTO=0, .asmx endpoint", true, "CRYPTO=0", true, false, true},
      {"wrapped, CRYPTO=0, fallback socket", true, "CRYPTO=0", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    options_.device.wrapKeys = c.wrap;
    if (c.fallbackOnly) {
      options_.device.codeVersions = {{"Legacy Mode", "True"}};
      options_.servePrimary = false;
      options_.serveFallback = true;
    }
    if (c.asmx) options_.authSchemes = roads::kAuthBasic;
    if (c.crypto != nullptr) temp_->Write("settings", std::string("# test\n") + c.crypto + "\n");
    Start();
    Identity id;
    ApplicationHandle h = nullptr;
    const std::string url = c.asmx ? emulator_->AsmxUrl() : emulator_->HttpUrl();
    ASSERT_EQ(Register(&h, id, url), KIVOLIB_STATUS_SUCCESS);
    uint32_t available = 0;
    uint32_t result = KIVOLIB_GetBytesAvailable(h, &available);
    if (c.usable) {
      EXPECT_EQ(result, KIVOLIB_STATUS_SUCCESS);
    } else {
      EXPECT_NE(result, KIVOLIB_STATUS_SUCCESS);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(RegistrationTest, ShutDownRemovesEverySessionEvenWhenTheDeviceRefuses) {
  Start();
  Identity a(u"a"), b(u"b"), c(u"c");
  ApplicationHandle ha = nullptr, hb = nullptr, hc = nullptr;
  ASSERT_EQ(Register(&ha, a, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  ASSERT_EQ(Register(&hb, b, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  ASSERT_EQ(Register(&hc, c, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  emulator_->device().Faults().Add(Fault{FaultKind::kStatus, 0x2227, command::kUnregisterApplication});
  EXPECT_EQ(KIVOLIB_Uninitialize(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_EQ(CountRequests(command::kUnregisterApplication), 3u);
}

TEST_F(RegistrationTest, SessionsOnSeveralThreadsInParallel) {
  Start();
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (KIVOLIB_InitializeCOMinThread() != KIVOLIB_STATUS_SUCCESS) ++failures;
      Identity id(u"parallel", std::u16string(u"app-") + static_cast<char16_t>(u'a' + t));
      ApplicationHandle h = nullptr;
      if (Register(&h, id, emulator_->HttpUrl()) != KIVOLIB_STATUS_SUCCESS) {
        ++failures;
      } else {
        for (int i = 0; i < 20; ++i) {
          uint32_t available = 0;
          if (KIVOLIB_GetBytesAvailable(h, &available) != KIVOLIB_STATUS_SUCCESS) ++failures;
        }
        if (KIVOLIB_UnregisterApplication(h) != KIVOLIB_STATUS_SUCCESS) ++failures;
      }
      KIVOLIB_UninitializeCOMinThread();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SessionCount(), 0u);
}

TEST_F(RegistrationTest, UnpreparedThreadAndRemoteAddressRules) {
  Start();
  Identity id;
  std::thread([&] {
    ApplicationHandle h = nullptr;
    EXPECT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_THREAD_NOT_INITIALIZED);
    uint8_t uuid[16];
    EXPECT_EQ(KIVOLIB_GetHostUUID(uuid), KIVOLIB_STATUS_THREAD_NOT_INITIALIZED);
  }).join();
  uint8_t uuid[16];
  EXPECT_EQ(KIVOLIB_GetHostUUID(uuid), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_GetHostUUID(nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kivo
