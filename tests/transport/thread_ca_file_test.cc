// Each prepared thread may verify servers against its own CA bundle: a run
// on many devices gives each worker thread its site's bundle, which the
// process-wide KIVOLIB_CA_FILE cannot do. The real emulator over HTTPS on
// loopback, a server certificate of the test CA, and two bundles: the test
// CA's and another CA's.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "emulator.h"
#include "emulator/roads/echo_device.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "transport/exchange_detail.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

constexpr char kPassword[] = "Emul@tor-Pass";
constexpr char16_t kUser16[] = u"admin";
constexpr char16_t kPassword16[] = u"Emul@tor-Pass";

class ThreadCaFile : public PreparedThread {
 protected:
  void SetUp() override {
    PreparedThread::SetUp();
    emulator::EmulatorOptions options;
    options.password = kPassword;
    options.enableHttps = true;
    options.serverCertificate = dir_.File("server.pem");
    test::MakeServerCertificate(ca_, test::ServerVariant::kValid).WriteCombined(options.serverCertificate);
    ca_.WriteCertificate(trusting_);
    test::TestCa("Someone Else").WriteCertificate(distrusting_);
    std::string error;
    emulator_ = emulator::Emulator::Start(options, std::make_unique<test::EchoDevice>(), &error);
    ASSERT_TRUE(emulator_) << error;
  }
  void TearDown() override {
    emulator_.reset();
    unsetenv("KIVOLIB_CA_FILE");
    PreparedThread::TearDown();
  }

  // One call on the calling thread: whether the server was verified and
  // answered; on a failure, that it was the server's certificate.
  bool Verified(uint8_t tag) {
    const CallResult r = Call(emulator_->HttpsUrl().c_str(), kUser16, kPassword16, Message(tag));
    if (r.result == kSuccess) return true;
    EXPECT_EQ(r.networkError, 22u);
    EXPECT_TRUE(transport::LastFailedExchange().tlsVerificationFailed);
    return false;
  }

  test::TempDir dir_;
  test::TestCa ca_;
  const std::string trusting_ = dir_.File("ca.pem");
  const std::string distrusting_ = dir_.File("other.pem");
  std::unique_ptr<emulator::Emulator> emulator_;
};

// Two threads at once, one with the bundle that trusts the emulator and one
// with a bundle that does not, each time with KIVOLIB_CA_FILE naming the
// other one's bundle: each thread's own bundle decides. Null and "" give a
// thread back to the environment, also on a connection kept alive from a
// verification under its own bundle.
TEST_F(ThreadCaFile, EachThreadVerifiesWithItsOwnBundle) {
  constexpr int kCalls = 6;
  for (const bool environmentTrusts : {false, true}) {
    SCOPED_TRACE(environmentTrusts ? "KIVOLIB_CA_FILE trusts" : "KIVOLIB_CA_FILE does not trust");
    setenv("KIVOLIB_CA_FILE", (environmentTrusts ? trusting_ : distrusting_).c_str(), 1);
    std::atomic<int> ready{0};
    auto worker = [&](const std::string& bundle, const char* giveBack, bool trusts, uint8_t tag) {
      ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
      std::string path = bundle;
      ASSERT_EQ(transport::SetThreadTransportCaFile(path.c_str()), kSuccess);
      path.assign(path.size(), 'x');  // the library kept its own copy
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();  // both threads call at the same time
      for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Verified(tag), trusts) << bundle << " call " << i;
      ASSERT_EQ(transport::SetThreadTransportCaFile(giveBack), kSuccess);
      EXPECT_EQ(Verified(tag), environmentTrusts) << bundle << " given back";
      transport::UninitializeThreadContext();
    };
    std::thread trusting(worker, trusting_, nullptr, true, 1);
    std::thread distrusting(worker, distrusting_, "", false, 2);
    trusting.join();
    distrusting.join();
  }
}

// A bundle that cannot be read fails the exchange exactly as the same file
// named in KIVOLIB_CA_FILE does.
TEST_F(ThreadCaFile, UnreadableBundleFailsAsTheEnvironmentsDoes) {
  const std::string missing = dir_.File("no-such-ca.pem");
  setenv("KIVOLIB_CA_FILE", missing.c_str(), 1);
  EXPECT_FALSE(Verified(1));
  const transport::ExchangeDetail byEnvironment = transport::LastFailedExchange();
  unsetenv("KIVOLIB_CA_FILE");
  ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  ASSERT_EQ(transport::SetThreadTransportCaFile(missing.c_str()), kSuccess);
  EXPECT_FALSE(Verified(2));
  const transport::ExchangeDetail byThread = transport::LastFailedExchange();
  EXPECT_NE(byThread.curlCode, 0u);
  EXPECT_EQ(byThread.curlCode, byEnvironment.curlCode);
  EXPECT_EQ(byThread.networkError, byEnvironment.networkError);
  EXPECT_EQ(byThread.tlsVerificationFailed, byEnvironment.tlsVerificationFailed);
  EXPECT_EQ(byThread.httpStatus, byEnvironment.httpStatus);
  EXPECT_STREQ(byThread.reason, byEnvironment.reason);
  // Preparing the thread again gives it back to the environment.
  setenv("KIVOLIB_CA_FILE", trusting_.c_str(), 1);
  ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  EXPECT_TRUE(Verified(3));
}

}  // namespace
}  // namespace kivo::testing
