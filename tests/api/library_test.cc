#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/session.h"
#include "protocol/session_list.h"
#include "transport/dispatcher.h"

namespace kivo {
namespace {

// Every test leaves the library stopped, whatever it did.
class LibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (platform::LibraryInitialized.load()) KIVOLIB_Uninitialize();
  }
  static uint32_t Start() {
    uint32_t major = 2, minor = 0, revision = 0;
    return KIVOLIB_Initialize(&major, &minor, &revision);
  }
};

TEST_F(LibraryTest, InitializeArgumentsAndVersion) {
  uint32_t major = 7, minor = 7, revision = 7;
  EXPECT_EQ(KIVOLIB_Initialize(nullptr, &minor, &revision), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_Initialize(&major, nullptr, &revision), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_Initialize(&major, &minor, nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(major, 7u);
  EXPECT_EQ(minor, 7u);
  EXPECT_EQ(revision, 7u);

  struct Case {
    uint32_t major, minor;
  } refused[] = {{2, 1}, {3, 0}, {1, 0}};
  for (const Case& c : refused) {
    uint32_t ma = c.major, mi = c.minor, rev = 0;
    EXPECT_EQ(KIVOLIB_Initialize(&ma, &mi, &rev), KIVOLIB_STATUS_VERSION_MISMATCH);
    EXPECT_EQ(ma, 2u);
    EXPECT_EQ(mi, 0u);
    EXPECT_EQ(rev, 38u);
    EXPECT_FALSE(platform::LibraryInitialized.load());
  }

  major = 2;
  minor = 0;
  EXPECT_EQ(KIVOLIB_Initialize(&major, &minor, &revision), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(revision, 38u);
  EXPECT_TRUE(platform::LocksReady.load());
  EXPECT_EQ(Start(), KIVOLIB_STATUS_SUCCESS);  // a second start changes nothing
  uint32_t ma = 3, mi = 0, rev = 0;
  EXPECT_EQ(KIVOLIB_Initialize(&ma, &mi, &rev), KIVOLIB_STATUS_VERSION_MISMATCH);
  EXPECT_TRUE(platform::LibraryInitialized.load());  // a refused call leaves the state
}

TEST_F(LibraryTest, StopBeforeStartAndLiveness) {
  EXPECT_EQ(KIVOLIB_Test(), 1);
  EXPECT_EQ(KIVOLIB_Uninitialize(), KIVOLIB_STATUS_NOT_INITIALIZED);
  ASSERT_EQ(Start(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_Test(), 1);
  EXPECT_EQ(KIVOLIB_Uninitialize(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_FALSE(platform::LocksReady.load());
  EXPECT_EQ(KIVOLIB_Test(), 1);
  EXPECT_EQ(KIVOLIB_Uninitialize(), KIVOLIB_STATUS_NOT_INITIALIZED);
}

// The failure detail and the transport limits at the C boundary: the record's
// size is checked and never overrun, the detail is the calling thread's and
// readable in every state, the limits need a prepared thread.
TEST_F(LibraryTest, ExchangeDetailAndTransportLimits) {
  EXPECT_EQ(KIVOLIB_SetTransportTimeouts(5, 5), KIVOLIB_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_SetTransportTimeoutsMs(5, 5), KIVOLIB_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_SetTransportDeadlineMs(5), KIVOLIB_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_SetTransportCaFile("ca.pem"), KIVOLIB_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_GetLastExchangeDetail(nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);
  KIVOLIB_ExchangeDetail small{};
  small.size = KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE - 1;
  EXPECT_EQ(KIVOLIB_GetLastExchangeDetail(&small), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(small.size, KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE - 1);

  ASSERT_EQ(Start(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_SetTransportTimeouts(5, 5), KIVOLIB_STATUS_THREAD_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_SetTransportTimeoutsMs(5, 5), KIVOLIB_STATUS_THREAD_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_SetTransportDeadlineMs(5), KIVOLIB_STATUS_THREAD_NOT_INITIALIZED);
  EXPECT_EQ(KIVOLIB_SetTransportCaFile("ca.pem"), KIVOLIB_STATUS_THREAD_NOT_INITIALIZED);
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), KIVOLIB_STATUS_SUCCESS);
  // The seconds call is the milliseconds one times 1000: both refuse what
  // passes 2147483647 ms, the largest limit the HTTP client takes in seconds.
  struct Limit {
    bool seconds;
    uint32_t connect, total;
    uint32_t result;
  } limits[] = {
      {true, 0, 0, KIVOLIB_STATUS_SUCCESS},
      {true, 2147483, 2147483, KIVOLIB_STATUS_SUCCESS},
      {true, 2147484, 0, KIVOLIB_STATUS_INVALID_PARAMETER},
      {true, 0, 0xFFFFFFFFu, KIVOLIB_STATUS_INVALID_PARAMETER},
      {false, 2147483647u, 1, KIVOLIB_STATUS_SUCCESS},
      {false, 1, 2147483648u, KIVOLIB_STATUS_INVALID_PARAMETER},
      {false, 0xFFFFFFFFu, 0, KIVOLIB_STATUS_INVALID_PARAMETER},
  };
  for (const Limit& l : limits) {
    EXPECT_EQ(l.seconds ? KIVOLIB_SetTransportTimeouts(l.connect, l.total)
                        : KIVOLIB_SetTransportTimeoutsMs(l.connect, l.total),
              l.result)
        << l.seconds << " " << l.connect << " " << l.total;
  }
  // The end takes the same largest value; 0 removes it.
  EXPECT_EQ(KIVOLIB_SetTransportDeadlineMs(2147483648u), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_SetTransportDeadlineMs(2147483647u), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_SetTransportDeadlineMs(0), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_SetTransportCaFile(nullptr), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_SetTransportCaFile(""), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_SetTransportTimeouts(5, 5), KIVOLIB_STATUS_SUCCESS);
  // One remote transaction to where nothing listens (port 1 of loopback).
  const uint8_t message[16] = {1, 0, 0, 0, 28};
  transport::TransactionOutcome outcome;
  uint32_t networkError = 0;
  ASSERT_EQ(transport::ExecuteTransaction(transport::RequestFor("http://127.0.0.1:1/StorageService", u"admin",
                                                                u"secret", nullptr, message, sizeof message),
                                          &outcome, &networkError),
            KIVOLIB_STATUS_NETWORK_FAILURE);

  // A record of the smallest size every revision accepts, and larger ones as
  // a caller built against a later revision passes: this revision's record
  // is written and nothing past it.
  constexpr size_t kSlack = 64;
  for (const uint32_t size : {KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE, KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE + 4,
                              static_cast<uint32_t>(KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE + kSlack)}) {
    SCOPED_TRACE(size);
    alignas(KIVOLIB_ExchangeDetail) unsigned char bytes[KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE + kSlack];
    std::memset(bytes, 0xA5, sizeof bytes);
    auto* detail = reinterpret_cast<KIVOLIB_ExchangeDetail*>(bytes);
    detail->size = size;
    ASSERT_EQ(KIVOLIB_GetLastExchangeDetail(detail), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(detail->size, KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE);
    EXPECT_EQ(std::count(bytes + KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE, bytes + sizeof bytes, 0xA5), kSlack);
    EXPECT_EQ(detail->networkError, networkError);
    EXPECT_EQ(detail->curlCode, 7u);  // could not connect
    EXPECT_EQ(detail->timeout, KIVOLIB_TIMEOUT_NONE);
    EXPECT_NE(std::strlen(detail->reason), 0u);
  }
  EXPECT_EQ(KIVOLIB_UninitializeCOMinThread(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_Uninitialize(), KIVOLIB_STATUS_SUCCESS);

  // Still there after the library stopped; another thread has none.
  KIVOLIB_ExchangeDetail after{};
  after.size = sizeof after;
  ASSERT_EQ(KIVOLIB_GetLastExchangeDetail(&after), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(after.curlCode, 7u);
  std::thread([] {
    KIVOLIB_ExchangeDetail other{};
    other.size = sizeof other;
    EXPECT_EQ(KIVOLIB_GetLastExchangeDetail(&other), KIVOLIB_STATUS_SUCCESS);
    EXPECT_EQ(other.networkError, 0u);
    EXPECT_EQ(other.curlCode, 0u);
  }).join();
}

protocol::ApplicationSession* AddSession(uint32_t applicationId) {
  auto* s = static_cast<protocol::ApplicationSession*>(std::calloc(1, sizeof(protocol::ApplicationSession)));
  s->ApplicationId = applicationId;
  s->TargetUrl = static_cast<char*>(std::malloc(8));
  std::strcpy(s->TargetUrl, "http://");
  std::lock_guard<std::mutex> lock(protocol::SessionListLock());
  protocol::InsertSessionLocked(s);
  return s;
}

std::vector<uint32_t> ListIds() {
  std::vector<uint32_t> ids;
  std::lock_guard<std::mutex> lock(protocol::SessionListLock());
  for (auto* s = protocol::SessionListHeadLocked(); s != nullptr; s = s->Next) ids.push_back(s->ApplicationId);
  return ids;
}

TEST_F(LibraryTest, SessionListMembershipAndRemoval) {
  ASSERT_EQ(Start(), KIVOLIB_STATUS_SUCCESS);
  auto* a = AddSession(1);
  auto* b = AddSession(2);
  auto* c = AddSession(3);
  EXPECT_EQ(ListIds(), (std::vector<uint32_t>{3, 2, 1}));  // newest first

  uint32_t id = 0;
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(protocol::ToHandle(b), &id), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(protocol::ToHandle(b), nullptr), KIVOLIB_STATUS_INVALID_PARAMETER);
  int notASession = 0;
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(reinterpret_cast<ApplicationHandle>(&notASession), &id),
            KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(nullptr, &id), KIVOLIB_STATUS_INVALID_PARAMETER);

  protocol::RemoveSession(b);  // the middle one
  EXPECT_EQ(ListIds(), (std::vector<uint32_t>{3, 1}));
  EXPECT_FALSE(protocol::IsValidSession(b));
  protocol::RemoveSession(c);  // the head
  EXPECT_EQ(ListIds(), (std::vector<uint32_t>{1}));
  protocol::RemoveSession(c);  // not a member any more: nothing happens
  EXPECT_EQ(ListIds(), (std::vector<uint32_t>{1}));
  EXPECT_TRUE(protocol::IsValidSession(a));
  protocol::RemoveSession(a);
  EXPECT_TRUE(ListIds().empty());
}

TEST_F(LibraryTest, HandlesAcrossARestart) {
  ASSERT_EQ(Start(), KIVOLIB_STATUS_SUCCESS);
  ApplicationHandle h = protocol::ToHandle(AddSession(9));
  // Shut-down removes the session (its unregistration fails: no thread is
  // prepared for transport, but the record goes anyway).
  ASSERT_EQ(KIVOLIB_Uninitialize(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_TRUE(ListIds().empty());
  uint32_t id = 0;
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(h, &id), KIVOLIB_STATUS_NOT_INITIALIZED);
  ASSERT_EQ(Start(), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_GetCurrentApplicationHandle(h, &id), KIVOLIB_STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kivo
