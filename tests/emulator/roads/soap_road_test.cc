// The SOAP roads through real sockets on 127.0.0.1, driven by the curl
// program with hand-made envelopes: authentication offers and refusals,
// SOAP 1.1 and 1.2, keep-alive, HTTPS with client certificates, every
// road-level fault, concurrent clients, and a stop with clients connected.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "echo_device.h"
#include "emulator.h"
#include "road_test_util.h"
#include "test_certs.h"

namespace kivo::test {
namespace {

using device::Fault;
using device::FaultKind;
using device::RequestLogEntry;
using emulator::Emulator;
using emulator::EmulatorOptions;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Secr3t-Pass";
constexpr uint32_t kNotExecuted = 0xFFFFFFFF;

std::vector<std::string> DigestAuth(const std::string& password = kPassword, const std::string& user = kUser) {
  return {"--digest", "-u", user + ":" + password};
}
std::vector<std::string> BasicAuth(const std::string& password = kPassword) {
  return {"--basic", "-u", std::string(kUser) + ":" + password};
}

// The first word of every WWW-Authenticate header curl saw.
std::set<std::string> OfferedSchemes(const std::string& headers) {
  std::set<std::string> schemes;
  size_t at = 0;
  const std::string key = "WWW-Authenticate: ";
  while ((at = headers.find(key, at)) != std::string::npos) {
    at += key.size();
    schemes.insert(headers.substr(at, headers.find_first_of(" \r\n", at) - at));
  }
  return schemes;
}

size_t CountStatus(const std::vector<RequestLogEntry>& log, int httpStatus) {
  size_t n = 0;
  for (const RequestLogEntry& e : log) n += e.httpStatus == httpStatus ? 1 : 0;
  return n;
}

class SoapRoadTest : public ::testing::Test {
 protected:
  std::unique_ptr<Emulator> Start(EmulatorOptions options, std::unique_ptr<device::Device> device = nullptr) {
    options.user = kUser;
    options.password = kPassword;
    if (!device) device = std::make_unique<EchoDevice>();
    std::string error;
    auto emulator = Emulator::Start(options, std::move(device), &error);
    EXPECT_NE(emulator, nullptr) << error;
    return emulator;
  }

  // An emulator whose 401 offers the schemes named as --auth-schemes does.
  std::unique_ptr<Emulator> StartOffering(const char* offer) {
    EmulatorOptions options;
    EXPECT_TRUE(roads::ParseAuthSchemes(offer, &options.authSchemes)) << offer;
    return Start(options);
  }

  CurlResult Post(const std::string& url, std::vector<std::string> args, SoapVersion version = SoapVersion::k11,
                  const std::vector<uint8_t>& request = ApiVersionRequest()) {
    for (std::string& a : PostArgs(dir_, Envelope(request, version), version, url)) args.push_back(a);
    return RunCurl(dir_, args);
  }

  TempDir dir_;
};

TEST_F(SoapRoadTest, DigestPostGetsTheDeviceAnswerOnOneKeptConnection) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  std::vector<uint8_t> request = ApiVersionRequest(5);
  CurlResult r = Post(emulator->HttpUrl(), DigestAuth(), SoapVersion::k11, request);
  ASSERT_EQ(r.exitCode, 0) << r.trace;
  ASSERT_EQ(r.httpStatus, 200) << r.headers << r.body;
  SoapAnswer answer = ParseAnswer(r.body);
  ASSERT_TRUE(answer.parsed) << r.body;
  EXPECT_EQ(answer.envelopeNamespace, "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_EQ(answer.status, 0u);
  ASSERT_EQ(answer.response.size(), 24 + request.size());
  EXPECT_TRUE(std::equal(request.begin(), request.end(), answer.response.begin() + 24));

  // curl probes without a body, gets the challenge, and answers it on the
  // same connection: one 401 entry of its own, then the executed request.
  std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].httpStatus, 401);
  EXPECT_EQ(log[0].commandIndex, kNotExecuted);
  EXPECT_EQ(log[0].authScheme, "");
  EXPECT_EQ(log[1].httpStatus, 200);
  EXPECT_EQ(log[1].authScheme, "Digest");
  EXPECT_EQ(log[1].road, "http");
  EXPECT_EQ(log[1].path, "/StorageService");
  EXPECT_EQ(log[1].requestSize, request.size());
  EXPECT_EQ(log[0].connectionId, log[1].connectionId);
}

TEST_F(SoapRoadTest, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  std::vector<std::string> args = DigestAuth();
  // The same URL three times in one curl run: one connection.
  for (std::string& a : PostArgs(dir_, Envelope(ApiVersionRequest()), SoapVersion::k11, emulator->HttpUrl(), 2))
    args.push_back(a);
  CurlResult r = RunCurl(dir_, args);
  ASSERT_EQ(r.exitCode, 0) << r.trace;
  std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_EQ(CountStatus(log, 200), 3u);
  for (const RequestLogEntry& e : log) EXPECT_EQ(e.connectionId, log.front().connectionId);
}

TEST_F(SoapRoadTest, Soap12EnvelopeIsAnsweredInSoap12) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  CurlResult r = Post(emulator->HttpUrl(), DigestAuth(), SoapVersion::k12);
  ASSERT_EQ(r.httpStatus, 200) << r.body;
  SoapAnswer answer = ParseAnswer(r.body);
  ASSERT_TRUE(answer.parsed) << r.body;
  EXPECT_EQ(answer.envelopeNamespace, "http://www.w3.org/2003/05/soap-envelope");
  EXPECT_EQ(answer.response.size(), 24 + ApiVersionRequest().size());
}

TEST_F(SoapRoadTest, ChallengeListsExactlyTheConfiguredSchemes) {
  struct Case {
    const char* offer;
    std::set<std::string> schemes;
  };
  const Case cases[] = {
      {"digest", {"Digest"}},
      {"basic", {"Basic"}},
      {"digest+basic", {"Digest", "Basic"}},
      {"ntlm-only", {"NTLM"}},
      {"negotiate", {"Negotiate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    auto emulator = StartOffering(c.offer);
    ASSERT_NE(emulator, nullptr);
    CurlResult r = Post(emulator->AsmxUrl(), {});
    EXPECT_EQ(r.httpStatus, 401);
    EXPECT_EQ(OfferedSchemes(r.headers), c.schemes) << r.headers;
  }
}

TEST_F(SoapRoadTest, CredentialsAreCheckedPerSchemeAndPath) {
  struct Case {
    const char* name;
    const char* offer;
    const char* path;
    std::vector<std::string> auth;
    int status;
  };
  const Case cases[] = {
      {"digest right", "digest", "/StorageService", DigestAuth(), 200},
      {"digest wrong password", "digest", "/StorageService", DigestAuth("wrong"), 401},
      {"digest wrong user", "digest", "/StorageService", DigestAuth(kPassword, "root"), 401},
      {"digest accepted on asmx", "digest", "/StorageService.asmx", DigestAuth(), 200},
      {"basic refused on the service path", "basic", "/StorageService", BasicAuth(), 401},
      {"basic refused when not offered", "digest", "/StorageService.asmx", BasicAuth(), 401},
      {"basic right on asmx", "basic", "/StorageService.asmx", BasicAuth(), 200},
      {"basic wrong on asmx", "basic", "/StorageService.asmx", BasicAuth("wrong"), 401},
      {"basic among two on asmx", "digest+basic", "/Other.asmx", BasicAuth(), 200},
      {"digest among two on asmx", "digest+basic", "/Other.asmx", DigestAuth(), 200},
      {"ntlm cannot be satisfied", "ntlm-only", "/StorageService", DigestAuth(), 401},
      {"no authentication", "none", "/StorageService", {}, 200},
      {"unknown path", "digest", "/Elsewhere", DigestAuth(), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emulator = StartOffering(c.offer);
    ASSERT_NE(emulator, nullptr);
    CurlResult r = Post(emulator->UrlFor(c.path), c.auth);
    EXPECT_EQ(r.httpStatus, c.status) << r.headers;
    std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
    ASSERT_FALSE(log.empty());
    // Only an executed request reaches the device; refusals are entries of
    // their own.
    EXPECT_EQ(log.back().commandIndex != kNotExecuted || log.back().httpStatus == 200, c.status == 200);
    EXPECT_EQ(log.back().httpStatus, c.status);
  }
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string HeaderAttribute(const std::string& headers, const std::string& name) {
  size_t at = headers.find(name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return headers.substr(at, headers.find('"', at) - at);
}

// Digest with qop=auth-int covers the body, so it can only be checked once
// the body is read; curl never sends it, hence the hand-made answer.
TEST_F(SoapRoadTest, DigestAuthIntIsCheckedAgainstTheBody) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  std::string envelope = Envelope(ApiVersionRequest());
  CurlResult challenge = Post(emulator->HttpUrl(), {});
  ASSERT_EQ(challenge.httpStatus, 401);
  std::string nonce = HeaderAttribute(challenge.headers, "nonce");
  std::string opaque = HeaderAttribute(challenge.headers, "opaque");
  ASSERT_FALSE(nonce.empty());
  auto answer = [&](const std::string& body, const std::string& nc) {
    std::string ha1 = Md5Hex(std::string(kUser) + ":KivoDevice:" + kPassword);
    std::string ha2 = Md5Hex("POST:/StorageService:" + Md5Hex(body));
    std::string response = Md5Hex(ha1 + ":" + nonce + ":" + nc + ":abcdef:auth-int:" + ha2);
    return "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"KivoDevice\", nonce=\"" + nonce +
           "\", uri=\"/StorageService\", qop=auth-int, nc=" + nc + ", cnonce=\"abcdef\", response=\"" + response +
           "\", opaque=\"" + opaque + "\", algorithm=MD5";
  };
  // Signed over the body that is sent: accepted.
  CurlResult good = Post(emulator->HttpUrl(), {"-H", answer(envelope, "00000001")});
  EXPECT_EQ(good.httpStatus, 200) << good.headers;
  // Signed over another body: refused once the body is known.
  CurlResult bad = Post(emulator->HttpUrl(), {"-H", answer(envelope + " ", "00000002")});
  EXPECT_EQ(bad.httpStatus, 401) << bad.headers;
  // A replayed nonce count: refused.
  CurlResult replay = Post(emulator->HttpUrl(), {"-H", answer(envelope, "00000001")});
  EXPECT_EQ(replay.httpStatus, 401);
  EXPECT_EQ(static_cast<EchoDevice&>(emulator->device()).handled(), 1);
}

TEST_F(SoapRoadTest, NegotiateIsAcceptedThroughTheVerifierHook) {
  EmulatorOptions options;
  options.authSchemes = roads::kAuthNegotiate;
  options.negotiate = [](const std::string& token, std::string* reply) {
    *reply = "c2VydmVy";
    return token == "dGlja2V0";
  };
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  CurlResult good = Post(emulator->HttpUrl(), {"-H", "Authorization: Negotiate dGlja2V0"});
  EXPECT_EQ(good.httpStatus, 200);
  EXPECT_NE(good.headers.find("WWW-Authenticate: Negotiate c2VydmVy"), std::string::npos) << good.headers;
  CurlResult bad = Post(emulator->HttpUrl(), {"-H", "Authorization: Negotiate b3RoZXI="});
  EXPECT_EQ(bad.httpStatus, 401);
  std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].authScheme, "Negotiate");
}

TEST_F(SoapRoadTest, RoadFaultsApplyPerRequest) {
  struct Case {
    const char* name;
    Fault fault;
    int curlExit;
    int status;
    bool deviceSees;
  };
  const Case cases[] = {
      {"http 500", {FaultKind::kHttpStatus, 500}, 0, 500, false},
      {"http 403", {FaultKind::kHttpStatus, 403}, 0, 403, false},
      {"http 401", {FaultKind::kHttpStatus, 401}, 0, 401, false},
      {"soap fault", {FaultKind::kSoapFault, 0}, 0, 500, false},
      {"soap status", {FaultKind::kSoapStatus, 7}, 0, 200, false},
      {"drop", {FaultKind::kDropConnection, 0}, 52, 0, false},
      {"delay", {FaultKind::kDelay, 300}, 0, 200, true},
  };
  // Without authentication each run is one request on a fresh connection;
  // after a probe curl would silently retry a dropped reused connection.
  EmulatorOptions open;
  open.authSchemes = roads::kAuthNone;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emulator = Start(open);
    ASSERT_NE(emulator, nullptr);
    auto& echo = static_cast<EchoDevice&>(emulator->device());
    emulator->device().Faults().Add(c.fault);
    auto started = std::chrono::steady_clock::now();
    CurlResult r = Post(emulator->HttpUrl(), {});
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, c.curlExit) << r.trace;
    EXPECT_EQ(r.httpStatus, c.status) << r.headers;
    EXPECT_EQ(echo.handled(), c.deviceSees ? 1 : 0);
    EXPECT_TRUE(emulator->device().Faults().Empty());
    SoapAnswer answer = ParseAnswer(r.body);
    switch (c.fault.kind) {
      case FaultKind::kSoapFault:
        EXPECT_TRUE(answer.fault) << r.body;
        break;
      case FaultKind::kSoapStatus:
        ASSERT_TRUE(answer.parsed) << r.body;
        EXPECT_EQ(answer.status, 7u);
        EXPECT_TRUE(answer.response.empty());
        break;
      case FaultKind::kDelay:
        EXPECT_GE(elapsed, std::chrono::milliseconds(300));
        break;
      default:
        break;
    }
    std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.size(), 1u);
    if (!c.deviceSees) {
      ASSERT_EQ(log.back().params.count("roadFault"), 1u);
      EXPECT_EQ(log.back().params.at("roadFault"), static_cast<uint32_t>(c.fault.kind));
      EXPECT_EQ(log.back().commandCode, 0x0300001Cu);
    }
    EXPECT_EQ(log.back().httpStatus, c.status);
  }
}

TEST_F(SoapRoadTest, FaultsHitOnlyTheirCommandAndKeepTheConnection) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  // Aimed at AllocateBlock (index 7): the API-version query passes.
  emulator->device().Faults().Add({FaultKind::kHttpStatus, 500, 7});
  CurlResult r = Post(emulator->HttpUrl(), DigestAuth());
  EXPECT_EQ(r.httpStatus, 200);
  EXPECT_FALSE(emulator->device().Faults().Empty());
  emulator->device().Faults().Clear();
  emulator->device().Log().Clear();

  // An HTTP status fault answers one request; the next one on the same
  // connection goes through.
  EmulatorOptions open;
  open.authSchemes = roads::kAuthNone;
  auto unauthenticated = Start(open);
  ASSERT_NE(unauthenticated, nullptr);
  unauthenticated->device().Faults().Add({FaultKind::kHttpStatus, 500});
  CurlResult both =
      RunCurl(dir_, PostArgs(dir_, Envelope(ApiVersionRequest()), SoapVersion::k11, unauthenticated->HttpUrl(), 1));
  EXPECT_EQ(both.httpStatus, 200);
  std::vector<RequestLogEntry> log = unauthenticated->device().Log().Snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].httpStatus, 500);
  EXPECT_EQ(log[1].httpStatus, 200);
  EXPECT_EQ(log[0].connectionId, log[1].connectionId);
}

// Answers only once `expected` requests are inside Handle at the same time,
// so a server that serialised its connections would make it time out.
class BarrierDevice : public EchoDevice {
 public:
  explicit BarrierDevice(int expected) : expected_(expected) {}
  std::vector<uint8_t> Handle(const uint8_t* request, size_t length, const device::RoadInfo& road) override {
    {
      std::unique_lock<std::mutex> lock(lock_);
      ++inside_;
      maxInside_ = std::max(maxInside_, inside_);
      wake_.notify_all();
      wake_.wait_for(lock, std::chrono::seconds(10), [&] { return maxInside_ >= expected_; });
    }
    std::vector<uint8_t> response = EchoDevice::Handle(request, length, road);
    std::lock_guard<std::mutex> lock(lock_);
    --inside_;
    return response;
  }
  int maxInside() {
    std::lock_guard<std::mutex> lock(lock_);
    return maxInside_;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  int expected_;
  int inside_ = 0;
  int maxInside_ = 0;
};

TEST_F(SoapRoadTest, ServesConcurrentClientsAtOnce) {
  constexpr int kClients = 8;
  auto device = std::make_unique<BarrierDevice>(kClients);
  BarrierDevice* barrier = device.get();
  auto emulator = Start({}, std::move(device));
  ASSERT_NE(emulator, nullptr);
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int i = 0; i < kClients; ++i) dirs.push_back(std::make_unique<TempDir>());
  std::vector<int> statuses(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i]() {
      std::vector<std::string> args = DigestAuth();
      for (std::string& a : PostArgs(*dirs[i], Envelope(ApiVersionRequest(i)), SoapVersion::k11, emulator->HttpUrl()))
        args.push_back(a);
      statuses[i] = RunCurl(*dirs[i], args).httpStatus;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(barrier->maxInside(), kClients);
  for (int s : statuses) EXPECT_EQ(s, 200);
  std::set<uint64_t> connections;
  for (const RequestLogEntry& e : emulator->device().Log().Snapshot())
    if (e.httpStatus == 200) connections.insert(e.connectionId);
  EXPECT_EQ(connections.size(), static_cast<size_t>(kClients));
}

TEST_F(SoapRoadTest, StopEndsIdleAndHalfSentConnections) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  auto connect = [&]() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(emulator->HttpPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  int idle = connect();
  int halfSent = connect();
  const char partial[] = "POST /StorageService HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<?xml";
  ASSERT_GT(::send(halfSent, partial, sizeof(partial) - 1, MSG_NOSIGNAL), 0);
  // Give the server time to take both connections on its threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  emulator->Stop();  // returns only once every connection thread has ended
  char byte;
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);
  ::close(halfSent);
  EXPECT_TRUE(emulator->HttpUrl().size() > 0);
}

class HttpsRoadTest : public SoapRoadTest {
 protected:
  void SetUp() override {
    ca_.WriteCertificate(dir_.File("ca.pem"));
    MakeServerCertificate(ca_).WriteCombined(dir_.File("server.pem"));
  }
  EmulatorOptions HttpsOptions() {
    EmulatorOptions options;
    options.enableHttp = false;
    options.enableHttps = true;
    options.serverCertificate = dir_.File("server.pem");
    return options;
  }
  TestCa ca_;
};

TEST_F(HttpsRoadTest, ServesWithTheTestCaAndChecksTheServerName) {
  struct Case {
    const char* name;
    ServerVariant variant;
    int curlExit;
  };
  const Case cases[] = {
      {"valid", ServerVariant::kValid, 0},
      {"expired", ServerVariant::kExpired, 60},
      {"wrong name", ServerVariant::kWrongName, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssuedCertificate server = MakeServerCertificate(ca_, c.variant);
    server.WriteCertificate(dir_.File("variant-cert.pem"));
    server.WriteKey(dir_.File("variant-key.pem"));
    EmulatorOptions options = HttpsOptions();
    options.serverCertificate = dir_.File("variant-cert.pem");
    options.serverKey = dir_.File("variant-key.pem");
    auto emulator = Start(options);
    ASSERT_NE(emulator, nullptr);
    std::vector<std::string> args = DigestAuth();
    args.insert(args.end(), {"--cacert", dir_.File("ca.pem")});
    CurlResult r = Post(emulator->HttpsUrl(), args);
    EXPECT_EQ(r.exitCode, c.curlExit) << r.trace;
    if (c.curlExit == 0) {
      EXPECT_EQ(r.httpStatus, 200);
      std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back().road, "https");
    }
  }
  // A CA the client does not know.
  TestCa other("Other CA");
  other.WriteCertificate(dir_.File("other-ca.pem"));
  auto emulator = Start(HttpsOptions());
  ASSERT_NE(emulator, nullptr);
  std::vector<std::string> args = DigestAuth();
  args.insert(args.end(), {"--cacert", dir_.File("other-ca.pem")});
  EXPECT_EQ(Post(emulator->HttpsUrl(), args).exitCode, 60);
}

TEST_F(HttpsRoadTest, RequiredClientCertificateMustBePresentedAndTrusted) {
  MakeClientCertificate(ca_, "Alice", {kOidClientAuth, kOidRemoteAccess}).WriteCombined(dir_.File("alice.pem"));
  TestCa stranger("Stranger CA");
  MakeClientCertificate(stranger, "Mallory", {kOidClientAuth, kOidRemoteAccess}).WriteCombined(dir_.File("mallory.pem"));
  EmulatorOptions options = HttpsOptions();
  options.clientCa = dir_.File("ca.pem");
  options.requireClientCertificate = true;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  auto post = [&](const std::string& certificate) {
    std::vector<std::string> args = DigestAuth();
    args.insert(args.end(), {"--cacert", dir_.File("ca.pem")});
    if (!certificate.empty()) args.insert(args.end(), {"--cert", certificate});
    return Post(emulator->HttpsUrl(), args);
  };
  CurlResult presented = post(dir_.File("alice.pem"));
  EXPECT_EQ(presented.exitCode, 0) << presented.trace;
  EXPECT_EQ(presented.httpStatus, 200);
  CurlResult absent = post("");
  EXPECT_NE(absent.exitCode, 0);
  EXPECT_EQ(absent.httpStatus, 0);
  CurlResult untrusted = post(dir_.File("mallory.pem"));
  EXPECT_NE(untrusted.exitCode, 0);
  std::vector<std::string> subjects = emulator->ClientCertificateSubjects();
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_NE(subjects[0].find("CN=Alice"), std::string::npos) << subjects[0];
  // Only the presented certificate's request reached the device.
  EXPECT_EQ(static_cast<EchoDevice&>(emulator->device()).handled(), 1);
}

TEST_F(HttpsRoadTest, OptionalClientCertificateIsRecordedWhenOffered) {
  MakeClientCertificate(ca_, "Bob", {kOidClientAuth, kOidLocalAccess}).WriteCombined(dir_.File("bob.pem"));
  EmulatorOptions options = HttpsOptions();
  options.clientCa = dir_.File("ca.pem");
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  std::vector<std::string> args = DigestAuth();
  args.insert(args.end(), {"--cacert", dir_.File("ca.pem")});
  EXPECT_EQ(Post(emulator->HttpsUrl(), args).httpStatus, 200);
  args.insert(args.end(), {"--cert", dir_.File("bob.pem")});
  EXPECT_EQ(Post(emulator->HttpsUrl(), args).httpStatus, 200);
  std::vector<std::string> subjects = emulator->ClientCertificateSubjects();
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_NE(subjects[0].find("CN=Bob"), std::string::npos);
}

TEST_F(HttpsRoadTest, BadTlsSettingsFailTheStart) {
  struct Case {
    const char* name;
    std::function<void(EmulatorOptions&)> change;
  };
  const Case cases[] = {
      {"no certificate", [](EmulatorOptions& o) { o.serverCertificate.clear(); }},
      {"missing certificate file", [this](EmulatorOptions& o) { o.serverCertificate = dir_.File("absent.pem"); }},
      {"key of another certificate",
       [this](EmulatorOptions& o) {
         MakeServerCertificate(ca_).WriteKey(dir_.File("other-key.pem"));
         o.serverKey = dir_.File("other-key.pem");
       }},
      {"required client certificate without a CA", [](EmulatorOptions& o) { o.requireClientCertificate = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorOptions options = HttpsOptions();
    c.change(options);
    std::string error;
    EXPECT_EQ(Emulator::Start(options, std::make_unique<EchoDevice>(), &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace kivo::test
