// The detail of a failed exchange tells apart what one network error value
// (22) lumps together: a refused password, a wrong path, an untrusted server
// certificate, a redirect, a server that never answers, and which limit
// ended the wait. Real emulator where it can produce the failure; a scripted
// peer for a redirect and silence; a listener whose queue is full for a
// connection that is never made.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulator.h"
#include "emulator/roads/echo_device.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "transport/exchange_detail.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

constexpr char kPassword[] = "Emul@tor-Pass";
constexpr char16_t kUser16[] = u"admin";
constexpr char16_t kPassword16[] = u"Emul@tor-Pass";

using transport::ExchangeDetail;
using transport::LastFailedExchange;
using transport::TimeoutKind;

class ExchangeDetailTest : public PreparedThread {
 protected:
  void TearDown() override {
    emulator_.reset();
    unsetenv("KIVOLIB_CA_FILE");
    PreparedThread::TearDown();
  }

  emulator::Emulator& Start(emulator::EmulatorOptions options) {
    options.password = kPassword;
    std::string error;
    emulator_ = emulator::Emulator::Start(options, std::make_unique<test::EchoDevice>(), &error);
    if (!emulator_) ADD_FAILURE() << "emulator: " << error;
    return *emulator_;
  }

  // HTTPS with a server certificate of the test CA; the library trusts the
  // CA only when trustCa is set.
  emulator::Emulator& StartHttps(test::ServerVariant variant, bool trustCa) {
    emulator::EmulatorOptions options;
    options.enableHttps = true;
    options.serverCertificate = dir_.File("server.pem");
    test::MakeServerCertificate(ca_, variant).WriteCombined(options.serverCertificate);
    if (trustCa) {
      ca_.WriteCertificate(dir_.File("ca.pem"));
      setenv("KIVOLIB_CA_FILE", dir_.File("ca.pem").c_str(), 1);
    } else {
      test::TestCa other("Someone Else");
      other.WriteCertificate(dir_.File("other.pem"));
      setenv("KIVOLIB_CA_FILE", dir_.File("other.pem").c_str(), 1);
    }
    return Start(options);
  }

  // One failing call; the thread's record of it.
  ExchangeDetail Fail(const std::string& url, const char16_t* password = kPassword16) {
    CallResult r = Call(url.c_str(), kUser16, password, Message(1));
    EXPECT_EQ(r.result, kNetworkFailure) << url;
    const ExchangeDetail d = LastFailedExchange();
    EXPECT_EQ(d.networkError, r.networkError) << url;
    return d;
  }

  test::TempDir dir_;
  test::TestCa ca_;
  std::unique_ptr<emulator::Emulator> emulator_;
};

TEST_F(ExchangeDetailTest, RefusalsOfTheRealDeviceTellApart) {
  emulator::Emulator& e = Start({});

  const ExchangeDetail password = Fail(e.HttpUrl(), u"wrong");
  EXPECT_EQ(password.networkError, 22u);
  EXPECT_EQ(password.httpStatus, 401u);
  EXPECT_EQ(password.attempts, 3u);
  EXPECT_EQ(password.flags & transport::kExchangeCredentialsSent, transport::kExchangeCredentialsSent);
  EXPECT_EQ(password.flags & transport::kExchangeChallengeUnanswered, 0u);
  EXPECT_EQ(password.curlCode, 0u);

  const ExchangeDetail path = Fail(e.UrlFor("/NoSuchService"));
  EXPECT_EQ(path.networkError, 22u);
  EXPECT_EQ(path.httpStatus, 404u);
  EXPECT_FALSE(path.tlsVerificationFailed);
  EXPECT_EQ(path.timeout, TimeoutKind::kNone);
  EXPECT_STREQ(path.reason, "");

  // A transaction that succeeds leaves the record of the failure before it.
  CallResult ok = Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(2));
  ASSERT_EQ(ok.result, kSuccess);
  EXPECT_EQ(LastFailedExchange().httpStatus, 404u);

  // A URL that cannot be opened: libcurl's code for it, nothing sent.
  const ExchangeDetail open = Fail("ftp://127.0.0.1:1/StorageService");
  EXPECT_EQ(open.curlCode, 1u);  // unsupported protocol
  EXPECT_EQ(open.attempts, 0u);
  EXPECT_STRNE(open.reason, "");

  // A scheme the transport does not speak: the challenge goes unanswered.
  emulator_.reset();
  emulator::EmulatorOptions ntlm;
  ntlm.authSchemes = roads::kAuthNtlm;
  const ExchangeDetail unanswered = Fail(Start(ntlm).HttpUrl());
  EXPECT_EQ(unanswered.httpStatus, 401u);
  EXPECT_EQ(unanswered.attempts, 1u);
  EXPECT_EQ(unanswered.flags & (transport::kExchangeCredentialsSent | transport::kExchangeChallengeUnanswered),
            transport::kExchangeChallengeUnanswered);
}

// A device that closes the connection instead of answering an
// authenticated request. libcurl would send the request again on a new
// connection, the same Digest answer with it: a nonce count the device has
// seen, refused as a replay with a 401 that read as a wrong password, and a
// request the device may have carried out already, sent twice. The call
// fails as the closed connection it is, the request reached the device
// once, and the stored nonce still serves the next call.
TEST_F(ExchangeDetailTest, ADroppedAnswerIsAClosedConnectionNotARefusedPassword) {
  struct Case {
    const char* name;
    bool callFirst;    // a call first: the dropped request goes out on its kept-alive connection, nonce stored
    uint32_t drops;    // requests the device drops
    uint32_t attempts;
  } cases[] = {
      {"the answer to a fresh challenge", false, 1000, 2},
      {"a stored nonce's request on the kept-alive connection", true, 1, 1},
  };
  for (const Case& c : cases) {
    emulator::Emulator& e = Start({});
    if (c.callFirst) {
      ASSERT_EQ(Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(1)).result, kSuccess) << c.name;
    }
    device::Fault drop;
    drop.kind = device::FaultKind::kDropConnection;
    drop.count = c.drops;
    e.device().Faults().Add(drop);
    const size_t before = e.device().Log().Snapshot().size();

    const ExchangeDetail d = Fail(e.HttpUrl());
    EXPECT_EQ(d.curlCode, 52u) << c.name;  // an empty reply
    EXPECT_EQ(d.httpStatus, 0u) << c.name;
    EXPECT_EQ(d.attempts, c.attempts) << c.name;
    EXPECT_NE(std::string(d.reason).find("closed the connection without answering"), std::string::npos)
        << c.name << ": " << d.reason;
    const auto log = e.device().Log().Snapshot();
    size_t reached = 0;
    for (size_t i = before; i < log.size(); ++i) {
      EXPECT_FALSE(log[i].httpStatus == 401 && log[i].authScheme == "Digest") << c.name << ": a replayed answer";
      if (log[i].httpStatus != 401) ++reached;
    }
    EXPECT_EQ(reached, 1u) << c.name << ": the request reached the device once";

    e.device().Faults().Clear();
    EXPECT_EQ(Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(2)).result, kSuccess) << c.name;
    emulator_.reset();
  }
}

TEST_F(ExchangeDetailTest, ServerCertificatesNotAcceptedSayWhy) {
  struct Case {
    const char* name;
    test::ServerVariant variant;
    bool trustCa;
    const char* words;  // in libcurl's reason
  } cases[] = {
      {"another CA", test::ServerVariant::kValid, false, "certificate"},
      {"expired", test::ServerVariant::kExpired, true, "expired"},
      {"wrong name", test::ServerVariant::kWrongName, true, "name"},
  };
  for (const Case& c : cases) {
    emulator::Emulator& e = StartHttps(c.variant, c.trustCa);
    const ExchangeDetail d = Fail(e.HttpsUrl());
    EXPECT_EQ(d.networkError, 22u) << c.name;
    EXPECT_TRUE(d.tlsVerificationFailed) << c.name;
    EXPECT_NE(d.curlCode, 0u) << c.name;
    EXPECT_EQ(d.httpStatus, 0u) << c.name;
    EXPECT_NE(std::string(d.reason).find(c.words), std::string::npos) << c.name << ": " << d.reason;
    emulator_.reset();
  }
  // Trusted: the TLS part passes, the password is what fails.
  emulator::Emulator& e = StartHttps(test::ServerVariant::kValid, true);
  const ExchangeDetail d = Fail(e.HttpsUrl(), u"wrong");
  EXPECT_FALSE(d.tlsVerificationFailed);
  EXPECT_EQ(d.httpStatus, 401u);
}

TEST_F(ExchangeDetailTest, ScriptedRefusals) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    uint32_t status;
    uint32_t flag;
  } cases[] = {
      {"redirect", ScriptedServer::Http(302, "", "Location: http://127.0.0.1:1/Elsewhere\r\n"), 302, 0},
      {"basic to a non-asmx endpoint",
       ScriptedServer::Http(401, "", "WWW-Authenticate: Basic realm=\"x\"\r\n"), 401, transport::kExchangeBasicRefused},
      {"server error", ScriptedServer::Http(500, "oops"), 500, 0},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, size_t) { return c.reply; });
    const ExchangeDetail d = Fail(server.Url());
    EXPECT_EQ(d.networkError, 22u) << c.name;
    EXPECT_EQ(d.httpStatus, c.status) << c.name;
    EXPECT_EQ(d.attempts, 1u) << c.name;
    EXPECT_EQ(d.flags & c.flag, c.flag) << c.name;
    EXPECT_EQ(d.timeout, TimeoutKind::kNone) << c.name;
  }
}

// A TCP socket bound to a free loopback port, whose address *a receives;
// -1 when that fails.
int BoundLoopbackSocket(sockaddr_in* a) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof *a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(a), n) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(a), &n) == 0) {
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// A listener that never accepts, with its accept queue full: the kernel
// drops further connection requests, so a connect waits until its limit.
class FullListener {
 public:
  FullListener() {
    sockaddr_in a{};
    const socklen_t n = sizeof a;
    fd_ = BoundLoopbackSocket(&a);
    if (fd_ < 0 || ::listen(fd_, 0) != 0) {
      ADD_FAILURE() << "listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    // Non-blocking: where a backlog of 0 admits nobody, the filler itself
    // waits, and the queue is full all the same.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(filler_, reinterpret_cast<sockaddr*>(&a), n);
    // The queue counts the filler once its handshake is complete.
    for (int i = 0; i < 500 && QueueLength() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FullListener() {
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/StorageService"; }

 private:
  // For a listening socket the kernel reports its accept queue's length here.
  unsigned QueueLength() const {
    tcp_info info{};
    socklen_t n = sizeof info;
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 ? info.tcpi_unacked : 0;
  }
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// A port that is bound and never listens: it stays this test's while the
// object lives, and every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    sockaddr_in a{};
    fd_ = BoundLoopbackSocket(&a);
    if (fd_ < 0) {
      ADD_FAILURE() << "bound socket";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/StorageService"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ExchangeDetailTest, WhichLimitEndedTheWait) {
  ScriptedServer silent([](const ScriptedRequest&, size_t) { return ScriptedReply{"", false, true}; });
  // Connected, nothing comes back: the idle limit (3 s here, counted once
  // the request's own bytes leave libcurl's speed window) ends it.
  ASSERT_EQ(transport::SetThreadTransportTimeouts(0, 120), kSuccess);
  ExchangeDetail d = Fail(silent.Url());
  EXPECT_EQ(d.networkError, 22u);
  EXPECT_EQ(d.timeout, TimeoutKind::kIdle);
  EXPECT_EQ(d.curlCode, 28u);
  EXPECT_EQ(d.httpStatus, 0u);

  // A total limit below it ends the same wait first.
  ASSERT_EQ(transport::SetThreadTransportTimeouts(0, 1), kSuccess);
  d = Fail(silent.Url());
  EXPECT_EQ(d.timeout, TimeoutKind::kTotal);

  // No connection at all: the connect limit.
  FullListener full;
  ASSERT_EQ(transport::SetThreadTransportTimeouts(1, 0), kSuccess);
  d = Fail(full.Url());
  EXPECT_EQ(d.timeout, TimeoutKind::kConnect);
  EXPECT_EQ(d.curlCode, 28u);

  // Nothing listens: refused, no limit involved.
  RefusingPort refusing;
  d = Fail(refusing.Url());
  EXPECT_EQ(d.curlCode, 7u);  // could not connect
  EXPECT_EQ(d.timeout, TimeoutKind::kNone);
  EXPECT_STRNE(d.reason, "");
}

// Limits in milliseconds reach libcurl as such: a connect limit of a
// quarter second ends the wait for a connection that is never made, and a
// total of 1.5 s ends a silent wait before the 3 s idle limit can (in
// seconds either would be far longer, and the idle limit would win).
TEST_F(ExchangeDetailTest, MillisecondLimitsEndTheWait) {
  FullListener full;
  ASSERT_EQ(transport::SetThreadTransportTimeoutsMs(250, 0), kSuccess);
  ExchangeDetail d = Fail(full.Url());
  EXPECT_EQ(d.timeout, TimeoutKind::kConnect);
  EXPECT_EQ(d.curlCode, 28u);

  ScriptedServer silent([](const ScriptedRequest&, size_t) { return ScriptedReply{"", false, true}; });
  ASSERT_EQ(transport::SetThreadTransportTimeoutsMs(0, 1500), kSuccess);
  d = Fail(silent.Url());
  EXPECT_EQ(d.timeout, TimeoutKind::kTotal);

  // A refused value changes nothing: the 1.5 s total still ends the wait.
  EXPECT_EQ(transport::SetThreadTransportTimeoutsMs(0, 0x80000000u), kInvalidParameter);
  EXPECT_EQ(transport::SetThreadTransportTimeouts(0, 2147484), kInvalidParameter);
  d = Fail(silent.Url());
  EXPECT_EQ(d.timeout, TimeoutKind::kTotal);
}

// The thread's end cuts every limit of an attempt to what is left of it,
// and the one that fires is then the total: for a connection that is never
// made (uncut, the 20 s connect limit would fire) and for a silent wait
// (uncut, the 3 s idle limit would).
TEST_F(ExchangeDetailTest, TheEndCutsEveryLimitAndEndsAsTheTotal) {
  FullListener full;
  ScriptedServer silent([](const ScriptedRequest&, size_t) { return ScriptedReply{"", false, true}; });
  ASSERT_EQ(transport::SetThreadTransportTimeoutsMs(20000, 120000), kSuccess);
  // The thread's HTTP client is made by a first exchange (refused at once),
  // so that setting it up never falls inside the end's window: on a loaded
  // machine that could take long enough for the end to pass before the
  // attempt starts, and the attempt would then rightly not be made.
  RefusingPort refusing;
  Fail(refusing.Url());
  for (const std::string& url : {full.Url(), silent.Url()}) {
    SCOPED_TRACE(url);
    ASSERT_EQ(transport::SetThreadTransportDeadlineMs(1000), kSuccess);
    const ExchangeDetail d = Fail(url);
    EXPECT_EQ(d.timeout, TimeoutKind::kTotal);
    EXPECT_EQ(d.curlCode, 28u);
    EXPECT_EQ(d.attempts, 1u);
  }
  // Once it has passed nothing is sent: the exchange fails at once.
  const ExchangeDetail late = Fail(silent.Url());
  EXPECT_EQ(late.timeout, TimeoutKind::kTotal);
  EXPECT_EQ(late.networkError, 22u);
  EXPECT_EQ(late.attempts, 0u);
  EXPECT_STRNE(late.reason, "");
  EXPECT_EQ(transport::SetThreadTransportDeadlineMs(0x80000000u), kInvalidParameter);
}

TEST_F(ExchangeDetailTest, LimitsBelongToTheCallingThreadsContext) {
  ASSERT_EQ(transport::UninitializeThreadContext(), kSuccess);
  EXPECT_EQ(transport::SetThreadTransportTimeouts(1, 1), kThreadNotInitialized);
  // A new context starts from the defaults again: the 1 s total limit set
  // before is gone, so an answer that takes 2 s arrives.
  ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  ASSERT_EQ(transport::SetThreadTransportTimeouts(0, 1), kSuccess);
  ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  ScriptedServer slow([](const ScriptedRequest&, size_t) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("late")));
  });
  EXPECT_EQ(Call(slow.Url().c_str(), nullptr, nullptr, Message(1)).result, kSuccess);
  // Another thread's failure is its own.
  std::thread other([] { EXPECT_EQ(LastFailedExchange().networkError, 0u); });
  other.join();
}

}  // namespace
}  // namespace kivo::testing
