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

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator.h"
#include "emulator/roads/echo_device.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

// Empty when this machine can serve these cases: a bindable IPv6 loopback
// (libcurl reaches "localhost" on both loopbacks by itself). Containers often
// run without IPv6; the cases then say so instead of failing for a reason
// that is not the library's.
std::string Ipv6LoopbackMissing() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no IPv6 sockets on this machine";
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!bound) return "the IPv6 loopback cannot be bound on this machine";
  return "";
}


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
  void SetUp() override {
    PreparedThread::SetUp();
    const std::string missing = Ipv6LoopbackMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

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
    // The server listens on the IPv6 loopback. Reached as "localhost" it is
    // this machine (its IPv4 address is an interface's); reached as [::1]
    // it is a target of the remote kind, as only IPv4 addresses count as
    // local. Its certificate names both.
    options.listenAddress = "::1";
    test::CertificateFields server;
    server.commonName = "localhost";
    server.dnsNames = {"localhost"};
    server.ipAddresses = {"::1"};
    server.extendedKeyUsages = {test::kOidServerAuth};
    ca_.Issue(server).WriteCombined(options.serverCertificate);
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

  static std::string LocalUrl(emulator::Emulator& e) {
    return "https://localhost:" + std::to_string(e.HttpsPort()) + std::string(emulator::kServicePath);
  }
  static std::string RemoteUrl(emulator::Emulator& e) { return e.HttpsUrl(); }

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
  const std::string local = LocalUrl(e);
  const std::string remote = RemoteUrl(e);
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
  ASSERT_EQ(Call(LocalUrl(e).c_str(), nullptr, nullptr, Message(1)).result, kSuccess);
  const std::string remote = RemoteUrl(e);
  const CallResult r = Call(remote.c_str(), nullptr, nullptr, Message(2));
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 23u);
  EXPECT_EQ(Handshakes(), std::vector<std::string>{"Local"});
}

}  // namespace
}  // namespace kivo::testing
