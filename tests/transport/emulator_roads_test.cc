// Every road of the transport against the in-process emulator over real
// sockets on loopback: HTTP with Digest and Basic, HTTPS with the test CA and
// client certificates from a store directory, and the local channel's two
// sockets. The device behind the roads echoes the request, so each test sees
// exactly what arrived.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator.h"
#include "emulator/roads/echo_device.h"
#include "temp_dir.h"
#include "test_certs.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

constexpr char kPassword[] = "Emul@tor-Pass";
constexpr char16_t kUser16[] = u"admin";
constexpr char16_t kPassword16[] = u"Emul@tor-Pass";


class EmulatorRoads : public PreparedThread {
 protected:
  void TearDown() override {
    emulator_.reset();
    unsetenv("KIVOLIB_CA_FILE");
    unsetenv("KIVOLIB_CERT_STORE");
    unsetenv("KIVOLIB_PROVIDER_DIR");
    PreparedThread::TearDown();
  }

  emulator::Emulator& Start(emulator::EmulatorOptions options) {
    options.password = kPassword;
    std::string error;
    auto device = std::make_unique<test::EchoDevice>();
    emulator_ = emulator::Emulator::Start(options, std::move(device), &error);
    if (!emulator_) ADD_FAILURE() << "emulator: " << error;
    return *emulator_;
  }

  std::vector<device::RequestLogEntry> Log() { return emulator_->device().Log().Snapshot(); }
  // The emulator logs a refused request after it has sent the answer, so a
  // client that stops reading early may be back before the entry is: wait a
  // little for the count expected.
  std::vector<device::RequestLogEntry> LogOf(size_t expected) {
    for (int i = 0; i < 200 && Log().size() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Log();
  }

  // Writes the server certificate and the CA, and points the library at the CA.
  emulator::EmulatorOptions Https(test::ServerVariant variant = test::ServerVariant::kValid) {
    const test::IssuedCertificate server = test::MakeServerCertificate(ca_, variant);
    emulator::EmulatorOptions options;
    options.enableHttps = true;
    options.serverCertificate = dir_.File("server.pem");
    server.WriteCombined(options.serverCertificate);
    ca_.WriteCertificate(dir_.File("ca.pem"));
    setenv("KIVOLIB_CA_FILE", dir_.File("ca.pem").c_str(), 1);
    return options;
  }

  // HTTPS that asks for a client certificate of the test CA and for no HTTP
  // authentication.
  emulator::EmulatorOptions CertificateOnly() {
    emulator::EmulatorOptions options = Https();
    options.requireClientCertificate = true;
    options.clientCa = dir_.File("ca.pem");
    options.authSchemes = roads::kAuthNone;
    return options;
  }

  test::TempDir dir_;
  test::TestCa ca_;
  std::unique_ptr<emulator::Emulator> emulator_;
};

void ExpectEcho(const CallResult& r, const std::vector<uint8_t>& request) {
  ASSERT_EQ(r.result, kSuccess) << "network error " << r.networkError;
  ASSERT_EQ(r.response.size(), 24 + request.size());
  EXPECT_TRUE(std::equal(request.begin(), request.end(), r.response.begin() + 24));
}

// Entries of one HTTP status, in log order.
std::vector<device::RequestLogEntry> WithStatus(const std::vector<device::RequestLogEntry>& log, int status) {
  std::vector<device::RequestLogEntry> out;
  for (const auto& entry : log) {
    if (entry.httpStatus == status) out.push_back(entry);
  }
  return out;
}

TEST_F(EmulatorRoads, DigestPaysOneChallengeThenOneExchangePerCallOnOneConnection) {
  emulator::Emulator& e = Start({});
  for (uint8_t i = 0; i < 4; ++i) ExpectEcho(Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(i)), Message(i));
  const auto log = LogOf(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(WithStatus(log, 401).size(), 1u);
  // The emulator closes the connection after a 401; every call after it
  // is one exchange on the next one.
  const auto served = WithStatus(log, 200);
  ASSERT_EQ(served.size(), 4u);
  for (const auto& entry : served) {
    EXPECT_EQ(entry.authScheme, "Digest");
    EXPECT_EQ(entry.connectionId, served[0].connectionId);
  }
}

TEST_F(EmulatorRoads, AsmxEndpointWithBasic) {
  emulator::EmulatorOptions options;
  options.authSchemes = roads::kAuthBasic;
  emulator::Emulator& e = Start(options);
  CallResult r = Call(e.AsmxUrl().c_str(), kUser16, kPassword16, Message(1));
  ExpectEcho(r, Message(1));
  EXPECT_TRUE(r.alternateTarget);
  const auto log = LogOf(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(WithStatus(log, 401).size(), 1u);
  ASSERT_EQ(WithStatus(log, 200).size(), 1u);
  EXPECT_EQ(WithStatus(log, 200)[0].authScheme, "Basic");
}

TEST_F(EmulatorRoads, AuthenticationEdgeCases) {
  struct Case {
    const char* name;
    uint32_t schemes;
    const char16_t* password;
    size_t attempts;
  } cases[] = {
      {"basic offered to a non-asmx endpoint", roads::kAuthBasic, kPassword16, 1},
      {"basic among others to a non-asmx endpoint", roads::kAuthBasic | roads::kAuthDigest, kPassword16, 1},
      {"ntlm only", roads::kAuthNtlm, kPassword16, 1},
      {"wrong password", roads::kAuthDigest, u"wrong", 3},
  };
  for (const Case& c : cases) {
    emulator::EmulatorOptions options;
    options.authSchemes = c.schemes;
    emulator::Emulator& e = Start(options);
    CallResult r = Call(e.HttpUrl().c_str(), kUser16, c.password, Message(1));
    EXPECT_EQ(r.result, kNetworkFailure) << c.name;
    EXPECT_EQ(r.networkError, 22u) << c.name;
    const auto log = LogOf(c.attempts);
    EXPECT_EQ(log.size(), c.attempts) << c.name;
    for (const auto& entry : log) {
      EXPECT_EQ(entry.httpStatus, 401) << c.name;
      if (c.attempts == 1) {
        EXPECT_EQ(entry.authScheme, "") << c.name;  // no credential sent
      }
    }
    emulator_.reset();
  }
}

TEST_F(EmulatorRoads, HttpsWithTheTestCa) {
  emulator::Emulator& e = Start(Https());
  ExpectEcho(Call(e.HttpsUrl().c_str(), kUser16, kPassword16, Message(2)), Message(2));
  ExpectEcho(Call(e.HttpsUrl().c_str(), kUser16, kPassword16, Message(3)), Message(3));
  const auto served = WithStatus(LogOf(3), 200);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1].road, "https");
  EXPECT_EQ(served[1].connectionId, served[0].connectionId);
}

TEST_F(EmulatorRoads, ServerCertificatesThatMustFail) {
  struct Case {
    const char* name;
    test::ServerVariant variant;
    bool otherCa;
    bool systemStore;
  } cases[] = {
      {"system store only", test::ServerVariant::kValid, false, true},
      {"expired", test::ServerVariant::kExpired, false, false},
      {"wrong name", test::ServerVariant::kWrongName, false, false},
      {"another CA", test::ServerVariant::kValid, true, false},
      {"system store again, after a bundle", test::ServerVariant::kValid, false, true},
  };
  for (const Case& c : cases) {
    emulator::Emulator& e = Start(Https(c.variant));
    if (c.otherCa) {
      test::TestCa other("Someone Else");
      other.WriteCertificate(dir_.File("other.pem"));
      setenv("KIVOLIB_CA_FILE", dir_.File("other.pem").c_str(), 1);
    }
    if (c.systemStore) unsetenv("KIVOLIB_CA_FILE");
    CallResult r = Call(e.HttpsUrl().c_str(), kUser16, kPassword16, Message(1));
    EXPECT_EQ(r.result, kNetworkFailure) << c.name;
    EXPECT_EQ(r.networkError, 22u) << c.name;
    EXPECT_TRUE(Log().empty()) << c.name;
    emulator_.reset();
  }
}

TEST_F(EmulatorRoads, ClientCertificateChosenFromTheStoreByUsageAndName) {
  const std::string store = dir_.MakeDir("store");
  setenv("KIVOLIB_CERT_STORE", store.c_str(), 1);
  using test::kOidClientAuth;
  using test::kOidLocalAccess;
  using test::kOidRemoteAccess;
  // 127.0.0.1 is this machine: the local-access usage is the one required.
  test::MakeClientCertificate(ca_, "Remote Only", {kOidClientAuth, kOidRemoteAccess}).WriteCombined(store + "/1.pem");
  test::MakeClientCertificate(ca_, "No Access", {kOidClientAuth}).WriteCombined(store + "/2.pem");
  test::MakeClientCertificate(ca_, "Local A", {kOidClientAuth, kOidLocalAccess}).WriteCombined(store + "/3.pem");
  test::MakeClientCertificate(ca_, "Local B", {kOidClientAuth, kOidLocalAccess}).WriteCombined(store + "/4.pem");
  test::MakeClientCertificate(ca_, "Not Client", {kOidLocalAccess}).WriteCombined(store + "/5.pem");
  dir_.Write("store/6.pem.txt", "ignored");

  struct Case {
    const char* name;
    const char* wanted;
    ResultCode result;
    const char* subject;  // common name the server saw
  } cases[] = {
      {"first suitable", nullptr, kSuccess, "CN=Local A"},
      {"by name", "Local B", kSuccess, "CN=Local B"},
      {"name without the local usage", "Remote Only", kNetworkFailure, nullptr},
      {"name without client authentication", "Not Client", kNetworkFailure, nullptr},
      {"unknown name", "Nobody", kNetworkFailure, nullptr},
  };
  for (const Case& c : cases) {
    emulator::EmulatorOptions options = Https();
    options.requireClientCertificate = true;
    options.clientCa = dir_.File("ca.pem");
    emulator::Emulator& e = Start(options);
    ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);  // nothing kept from the case before
    TransportOptions transportOptions{c.wanted, nullptr, 0};
    CallResult r = Call(e.HttpsUrl().c_str(), kUser16, kPassword16, Message(1), &transportOptions);
    EXPECT_EQ(r.result, c.result) << c.name;
    const auto subjects = e.ClientCertificateSubjects();
    if (c.subject != nullptr) {
      // One handshake for the 401, one after the emulator closed that
      // connection: the same certificate both times.
      ASSERT_FALSE(subjects.empty()) << c.name;
      for (const std::string& subject : subjects) {
        EXPECT_NE(subject.find(c.subject), std::string::npos) << c.name << ": " << subject;
      }
    } else {
      EXPECT_EQ(r.networkError, 23u) << c.name;
      EXPECT_TRUE(Log().empty()) << c.name;
    }
    emulator_.reset();
  }
}

// Store entries that are not regular files are passed over without being
// read: a FIFO would block the opening read until a writer came, so the
// handshake that asked for a certificate would never end.
TEST_F(EmulatorRoads, StoreEntriesThatAreNotFilesAreSkipped) {
  const std::string store = dir_.MakeDir("store");
  setenv("KIVOLIB_CERT_STORE", store.c_str(), 1);
  ASSERT_EQ(::mkfifo((store + "/1.pem").c_str(), 0600), 0);
  dir_.MakeDir("store/2.pem");
  ASSERT_EQ(::symlink("/dev/zero", (store + "/3.pem").c_str()), 0);
  test::MakeClientCertificate(ca_, "Usable", {test::kOidClientAuth, test::kOidLocalAccess})
      .WriteCombined(store + "/4.pem");
  emulator::Emulator& e = Start(CertificateOnly());
  ExpectEcho(Call(e.HttpsUrl().c_str(), nullptr, nullptr, Message(1)), Message(1));
  const auto subjects = e.ClientCertificateSubjects();
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_NE(subjects[0].find("CN=Usable"), std::string::npos) << subjects[0];

  // The caller's own file is held to the same rule.
  const std::string fifoPath = store + "/1.pem";
  TransportOptions fifo{nullptr, fifoPath.c_str(), 0};
  ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  CallResult r = Call(e.HttpsUrl().c_str(), nullptr, nullptr, Message(2), &fifo);
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 23u);
}

TEST_F(EmulatorRoads, CertificateFoundInTheStoreIsKeptForTheContext) {
  const std::string store = dir_.MakeDir("store");
  setenv("KIVOLIB_CERT_STORE", store.c_str(), 1);
  test::MakeClientCertificate(ca_, "Kept", {test::kOidClientAuth, test::kOidLocalAccess})
      .WriteCombined(store + "/kept.pem");
  emulator::Emulator& e = Start(CertificateOnly());
  ExpectEcho(Call(e.HttpsUrl().c_str(), nullptr, nullptr, Message(1)), Message(1));
  ASSERT_EQ(::unlink((store + "/kept.pem").c_str()), 0);
  // The server drops the kept-alive connection; libcurl sends the request
  // again on a new one, whose handshake takes the certificate from the
  // context, not from the now empty store.
  e.device().Faults().Add({device::FaultKind::kDropConnection, 0});
  ExpectEcho(Call(e.HttpsUrl().c_str(), nullptr, nullptr, Message(2)), Message(2));
  const auto subjects = e.ClientCertificateSubjects();
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_NE(subjects[1].find("CN=Kept"), std::string::npos) << subjects[1];
}

TEST_F(EmulatorRoads, ClientCertificateFromTheCallersFile) {
  const std::string file = dir_.File("mine.pem");
  test::MakeClientCertificate(ca_, "Given", {test::kOidClientAuth}).WriteCombined(file);
  emulator::EmulatorOptions options = Https();
  options.requireClientCertificate = true;
  options.clientCa = dir_.File("ca.pem");
  emulator::Emulator& e = Start(options);
  TransportOptions transportOptions{nullptr, file.c_str(), 0};
  ExpectEcho(Call(e.HttpsUrl().c_str(), kUser16, kPassword16, Message(1), &transportOptions), Message(1));
  ASSERT_FALSE(e.ClientCertificateSubjects().empty());
  for (const std::string& subject : e.ClientCertificateSubjects()) {
    EXPECT_NE(subject.find("CN=Given"), std::string::npos) << subject;
  }

  // A file that holds no usable certificate fails as a certificate failure.
  const std::string brokenFile = dir_.Write("broken.pem", "not a certificate");
  TransportOptions broken{nullptr, brokenFile.c_str(), 0};
  ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  CallResult r = Call(e.HttpsUrl().c_str(), kUser16, kPassword16, Message(1), &broken);
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 23u);
}

TEST_F(EmulatorRoads, LocalChannelThroughPrimaryAndFallback) {
  struct Case {
    bool primary;
    bool fallback;
    bool alternate;
    const char* road;
  } cases[] = {{true, false, false, "local-primary"}, {false, true, true, "local-fallback"},
               {true, true, false, "local-primary"}};
  for (const Case& c : cases) {
    emulator::EmulatorOptions options;
    options.enableHttp = false;
    options.providerDir = dir_.MakeDir(std::string("provider-") + c.road + (c.fallback ? "f" : ""));
    options.servePrimary = c.primary;
    options.serveFallback = c.fallback;
    Start(options);
    setenv("KIVOLIB_PROVIDER_DIR", options.providerDir.c_str(), 1);
    CallResult r = Call(nullptr, nullptr, nullptr, Message(5));
    ExpectEcho(r, Message(5));
    EXPECT_EQ(r.alternateTarget, c.alternate) << c.road;
    EXPECT_EQ(r.networkError, 0u);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].road, c.road);
    emulator_.reset();
  }
}

TEST_F(EmulatorRoads, UnpreparedThreadReachesNoRoad) {
  emulator::EmulatorOptions options;
  options.providerDir = dir_.MakeDir("provider");
  emulator::Emulator& e = Start(options);
  setenv("KIVOLIB_PROVIDER_DIR", options.providerDir.c_str(), 1);
  ASSERT_EQ(transport::UninitializeThreadContext(), kSuccess);
  EXPECT_EQ(Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(1)).result, kThreadNotInitialized);
  EXPECT_EQ(Call(nullptr, nullptr, nullptr, Message(1)).result, kThreadNotInitialized);
  EXPECT_TRUE(Log().empty());
}

TEST_F(EmulatorRoads, ServiceStatusAndFaults) {
  emulator::Emulator& e = Start({});
  e.device().Faults().Add({device::FaultKind::kSoapStatus, 1});
  CallResult status = Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(1));
  EXPECT_EQ(status.result, kNetworkFailure);
  EXPECT_EQ(status.networkError, 2u);
  EXPECT_FALSE(status.hasResponse);
  e.device().Faults().Add({device::FaultKind::kSoapFault, 0});
  CallResult fault = Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(1));
  EXPECT_EQ(fault.result, kNetworkFailure);
  EXPECT_EQ(fault.networkError, 22u);  // HTTP 500
  e.device().Faults().Add({device::FaultKind::kDropConnection, 0});
  CallResult dropped = Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(1));
  EXPECT_EQ(dropped.result, kNetworkFailure);
  ExpectEcho(Call(e.HttpUrl().c_str(), kUser16, kPassword16, Message(9)), Message(9));
}

}  // namespace
}  // namespace kivo::testing
