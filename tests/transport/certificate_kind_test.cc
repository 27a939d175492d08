// Which client certificate from the store a context offers when one thread
// talks to targets of both kinds: a target of this machine gets a certificate
// with the local-access usage, any other target one with the remote-access
// usage, and a certificate kept from one kind is never offered to the other.
// The transport decides a target's kind only when that matters (a server
// asks for a certificate, or one from the store is held), so these cases pin
// down that the answer is still the one for the transaction's own URL.
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator.h"
#include "emulator/roads/echo_device.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {


class CertificateKind : public PreparedThread {
 protected:
  void TearDown() override {
    emulator_.reset();
    unsetenv("KIVOLIB_CA_FILE");
    unsetenv("KIVOLIB_CERT_STORE");
    PreparedThread::TearDown();
  }

  // HTTPS that requires a client certificate from the test CA and no HTTP
  // authentication, and a store holding one certificate of each kind.
  emulator::Emulator& Start() {
    const std::string store = dir_.MakeDir("store");
    setenv("KIVOLIB_CERT_STORE", store.c_str(), 1);
    test::MakeClientCertificate(ca_, "Remote", {test::kOidClientAuth, test::kOidRemoteAccess})
        .WriteCombined(store + "/1.pem");
    test::MakeClientCertificate(ca_, "Local", {test::kOidClientAuth, test::kOidLocalAccess})
        .WriteCombined(store + "/2.pem");
    emulator::EmulatorOptions options;
    options.enableHttp = false;
    options.enableHttps = true;
    options.serverCertificate = dir_.File("server.pem");
    test::MakeServerCertificate(ca_).WriteCombined(options.serverCertificate);
    ca_.WriteCertificate(dir_.File("ca.pem"));
    setenv("KIVOLIB_CA_FILE", dir_.File("ca.pem").c_str(), 1);
    options.clientCa = dir_.File("ca.pem");
    options.requireClientCertificate = true;
    options.authSchemes = roads::kAuthNone;
    std::string error;
    emulator_ = emulator::Emulator::Start(options, std::make_unique<test::EchoDevice>(), &error);
    if (!emulator_) ADD_FAILURE() << "emulator: " << error;
    return *emulator_;
  }

  // The common names the server saw, one per handshake.
  std::vector<std::string> Handshakes() {
    std::vector<std::string> names;
    for (const std::string& subject : emulator_->ClientCertificateSubjects()) {
      names.push_back(subject.find("CN=Local") != std::string::npos    ? "Local"
                      : subject.find("CN=Remote") != std::string::npos ? "Remote"
                                                                      : subject);
    }
    return names;
  }

  test::TempDir dir_;
  test::TestCa ca_;
  std::unique_ptr<emulator::Emulator> emulator_;
};

TEST_F(CertificateKind, KeptCertificateFollowsTheKindOfEachTarget) {
  emulator::Emulator& e = Start();
  const std::string local = e.HttpsUrl();
  // The host text ends at the first ':' after "://", so this URL names a host
  // that cannot be resolved: not this machine. The user information is never
  // sent, so the request still reaches the emulator on 127.0.0.1.
  const std::string remote = "https://kivo-remote.invalid:x@127.0.0.1:" + std::to_string(e.HttpsPort()) +
                             std::string(emulator::kServicePath);
  struct Step {
    const std::string* url;
    std::vector<std::string> handshakes;  // all of them so far
  } steps[] = {
      {&local, {"Local"}},
      {&local, {"Local"}},  // the connection is kept, and so is the certificate
      {&remote, {"Local", "Remote"}},
      {&remote, {"Local", "Remote"}},
      {&local, {"Local", "Remote", "Local"}},
  };
  uint8_t tag = 0;
  for (const Step& step : steps) {
    const CallResult r = Call(step.url->c_str(), nullptr, nullptr, Message(++tag));
    ASSERT_EQ(r.result, kSuccess) << "call " << int(tag) << ", network error " << r.networkError;
    EXPECT_EQ(Handshakes(), step.handshakes) << "after call " << int(tag);
  }
}

TEST_F(CertificateKind, TargetOfTheOtherKindWithoutASuitableCertificateFails) {
  emulator::Emulator& e = Start();
  ::unlink((dir_.File("store") + "/1.pem").c_str());  // no remote-access certificate any more
  ASSERT_EQ(Call(e.HttpsUrl().c_str(), nullptr, nullptr, Message(1)).result, kSuccess);
  const std::string remote = "https://kivo-remote.invalid:x@127.0.0.1:" + std::to_string(e.HttpsPort()) +
                             std::string(emulator::kServicePath);
  const CallResult r = Call(remote.c_str(), nullptr, nullptr, Message(2));
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 23u);
  EXPECT_EQ(Handshakes(), std::vector<std::string>{"Local"});
}

}  // namespace
}  // namespace kivo::testing
