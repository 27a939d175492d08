// The thread's end for its exchanges (KIVOLIB_SetTransportDeadlineMs) holds
// across every exchange of one call and on every road: a registration of
// several exchanges with a device that delays each answer, and the local
// channel to a provider that takes the connection and never answers.
// Against the real emulator.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "device/faults.h"
#include "session_env.h"

namespace kivo {
namespace {

using device::Fault;
using device::FaultKind;
using testing::Identity;
using Clock = std::chrono::steady_clock;

class TransportDeadlineTest : public testing::SessionEnvironment {
 protected:
  static KIVOLIB_ExchangeDetail LastDetail() {
    KIVOLIB_ExchangeDetail d{};
    d.size = sizeof d;
    EXPECT_EQ(KIVOLIB_GetLastExchangeDetail(&d), KIVOLIB_STATUS_SUCCESS);
    return d;
  }
};

// Every answer takes 1.5 s and the registration makes several exchanges
// (the API version, the code versions, the registration, the timeouts):
// without the end it succeeds after 6 s, each exchange within the 2 s limit
// of each attempt. With an end 1 s ahead the exchange running then is cut,
// and the call fails as a total timeout; a call after the end sends nothing
// at all; 0 removes the end.
TEST_F(TransportDeadlineTest, OneEndBoundsEveryExchangeOfARegistration) {
  options_.listenAddress = "127.0.3.9";  // not this machine's own address: HTTP alone
  Start();
  emulator_->device().Faults().Add(Fault{FaultKind::kDelay, 1500, device::kAnyCommand, 1000});
  ASSERT_EQ(KIVOLIB_SetTransportTimeoutsMs(0, 2000), KIVOLIB_STATUS_SUCCESS);
  ASSERT_EQ(KIVOLIB_SetTransportDeadlineMs(1000), KIVOLIB_STATUS_SUCCESS);
  Identity id;
  ApplicationHandle h = nullptr;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_NETWORK_FAILURE);
  // The end and the wide slack of a loaded machine; far below the 6 s that
  // one delay per exchange would cost.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  KIVOLIB_ExchangeDetail d = LastDetail();
  EXPECT_EQ(d.networkError, 22u);
  EXPECT_EQ(d.timeout, KIVOLIB_TIMEOUT_TOTAL);
  EXPECT_EQ(d.curlCode, 28u);
  EXPECT_EQ(SessionCount(), 0u);

  // The end has passed: the next call fails without sending a request.
  ApiVersion v{};
  EXPECT_EQ(KIVOLIB_GetAPIVersion(testing::kUser16, testing::kPassword16, emulator_->HttpUrl().c_str(), &v),
            KIVOLIB_STATUS_NETWORK_FAILURE);
  d = LastDetail();
  EXPECT_EQ(d.timeout, KIVOLIB_TIMEOUT_TOTAL);
  EXPECT_EQ(d.attempts, 0u);
  EXPECT_EQ(d.httpStatus, 0u);

  emulator_->device().Faults().Clear();
  ASSERT_EQ(KIVOLIB_SetTransportDeadlineMs(0), KIVOLIB_STATUS_SUCCESS);
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SUCCESS);
}

// A provider that takes connections (its queue does) and never answers.
class SilentProvider {
 public:
  explicit SilentProvider(const std::string& dir) : path_(dir + "/primary.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
  }
  ~SilentProvider() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The local channel's own limit is 80 s; the thread's end and its total
// limit each end the wait for a silent provider, on a call without a URL
// and on a registration whose URL names this machine (which asks the local
// channel first).
TEST_F(TransportDeadlineTest, TheLocalChannelEndsWithTheThreadsLimits) {
  Start();
  const std::string dir = temp_->MakeDir("silent");
  SilentProvider provider(dir);
  ASSERT_TRUE(provider.ok());
  setenv("KIVOLIB_PROVIDER_DIR", dir.c_str(), 1);
  struct Case {
    const char* what;
    uint32_t totalMs;
    uint32_t endMs;
  } cases[] = {{"the end", 0, 1000}, {"the total limit", 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(KIVOLIB_SetTransportTimeoutsMs(0, c.totalMs), KIVOLIB_STATUS_SUCCESS);
    ASSERT_EQ(KIVOLIB_SetTransportDeadlineMs(c.endMs), KIVOLIB_STATUS_SUCCESS);
    const Clock::time_point start = Clock::now();
    ApiVersion v{};
    EXPECT_EQ(KIVOLIB_GetAPIVersion(nullptr, nullptr, nullptr, &v), KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED);
    ASSERT_EQ(KIVOLIB_SetTransportDeadlineMs(c.endMs), KIVOLIB_STATUS_SUCCESS);
    Identity id;
    ApplicationHandle h = nullptr;
    EXPECT_EQ(Register(&h, id, "http://127.0.0.1:1/StorageService"), KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace kivo
