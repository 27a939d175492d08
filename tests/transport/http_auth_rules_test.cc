// How the transport answers authentication challenges, against a scripted
// server that checks the Digest answers itself (an independent computation
// of RFC 7616's response) and can offer any mix of schemes.
#include <map>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "scripted_server.h"
#include "transport/http_auth.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

using AuthRules = PreparedThread;

constexpr char kRealm[] = "kivo";
constexpr char16_t kUser[] = u"admin";
constexpr char16_t kPassword[] = u"P\u00e4ssw0rd!";
constexpr char kPasswordUtf8[] = "P\xc3\xa4ssw0rd!";

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The server's side of Digest (MD5, qop auth): true when the Authorization
// value answers nonce correctly for the known password.
bool DigestValid(const std::string& authorization, const std::string& nonce, const std::string& method) {
  if (authorization.rfind("Digest ", 0) != 0) return false;
  std::vector<transport::AuthChallenge> parsed;
  transport::ParseChallenges(authorization, &parsed);
  if (parsed.empty()) return false;
  auto& p = parsed[0].params;
  if (p["nonce"] != nonce || p["username"] != "admin" || p["realm"] != kRealm || p["qop"] != "auth") return false;
  const std::string ha1 = Md5Hex("admin:" + std::string(kRealm) + ":" + kPasswordUtf8);
  const std::string ha2 = Md5Hex(method + ":" + p["uri"]);
  return p["response"] == Md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
}

std::string DigestChallenge(const std::string& nonce) {
  return "WWW-Authenticate: Digest realm=\"" + std::string(kRealm) + "\", qop=\"auth\", nonce=\"" + nonce +
         "\", opaque=\"op\"\r\n";
}

ScriptedReply Ok() { return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("ok"))); }
ScriptedReply Unauthorized(const std::string& challenges) {
  return ScriptedServer::Http(401, "<html>denied</html>", challenges);
}

TEST_F(AuthRules, DigestIsAnsweredOnceThenEveryCallIsOneExchangeOnOneConnection) {
  ScriptedServer server([](const ScriptedRequest& q, size_t) {
    return DigestValid(q.Header("authorization"), "n1", q.method) ? Ok() : Unauthorized(DigestChallenge("n1"));
  });
  for (int i = 0; i < 4; ++i) {
    CallResult r = Call(server.Url().c_str(), kUser, kPassword, Bytes("req"));
    ASSERT_EQ(r.result, kSuccess) << i << " " << r.networkError;
    EXPECT_EQ(Text(r.response), "ok");
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);  // 401, then one exchange per call
  EXPECT_EQ(requests[0].Header("authorization"), "");
  std::vector<std::string> counts;
  for (size_t i = 1; i < requests.size(); ++i) {
    std::vector<transport::AuthChallenge> parsed;
    transport::ParseChallenges(requests[i].Header("authorization"), &parsed);
    counts.push_back(parsed.at(0).params["nc"]);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"00000001", "00000002", "00000003", "00000004"}));
  EXPECT_EQ(server.Connections(), 1u);
}

// A server that no longer takes the stored nonce (it expired it, with
// stale=true, or forgot it in a restart) answers its use with a new
// challenge: that is answered, not read as a refused password.
TEST_F(AuthRules, AStoredNonceTheServerNoLongerTakesIsAnsweredAfresh) {
  for (const char* stale : {", stale=true", ""}) {
    ScriptedServer server([stale](const ScriptedRequest& q, size_t index) {
      const std::string nonce = index < 2 ? "n1" : "n2";  // n1 serves the first call only
      if (DigestValid(q.Header("authorization"), nonce, q.method)) return Ok();
      std::string challenge = DigestChallenge(nonce);
      if (index == 2) challenge.insert(challenge.size() - 2, stale);
      return Unauthorized(challenge);
    });
    for (int call = 0; call < 2; ++call) {
      CallResult r = Call(server.Url().c_str(), kUser, kPassword, Bytes("req"));
      ASSERT_EQ(r.result, kSuccess) << "stale \"" << stale << "\" call " << call << " " << r.networkError;
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);  // probe, n1; n1 again (refused), n2
    EXPECT_TRUE(DigestValid(requests[3].Header("authorization"), "n2", requests[3].method));
  }
}

TEST_F(AuthRules, StaleNonceIsAnsweredAgain) {
  ScriptedServer server([](const ScriptedRequest& q, size_t index) {
    const std::string nonce = index < 2 ? "old" : "new";
    if (DigestValid(q.Header("authorization"), nonce, q.method)) return Ok();
    return Unauthorized(DigestChallenge(nonce));
  });
  ASSERT_EQ(Call(server.Url().c_str(), kUser, kPassword, Bytes("r")).result, kSuccess);  // 401, 200
  ASSERT_EQ(Call(server.Url().c_str(), kUser, kPassword, Bytes("r")).result, kSuccess);  // stale 401, 200
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(AuthRules, ChallengesAndTheirOutcome) {
  struct Case {
    const char* name;
    const char* path;
    std::string challenges;  // what every 401 offers
    bool acceptBasic;        // the server accepts a correct Basic answer
    ResultCode result;
    uint32_t networkError;
    size_t requests;
    const char* secondAuthorizationPrefix;  // of request 2, when there is one
  } cases[] = {
      {"digest", "/StorageService", DigestChallenge("n"), false, kSuccess, 0, 2, "Digest "},
      {"basic to a non-asmx endpoint", "/StorageService", "WWW-Authenticate: Basic realm=\"kivo\"\r\n", true,
       kNetworkFailure, 22, 1, nullptr},
      {"basic among others to a non-asmx endpoint", "/StorageService",
       DigestChallenge("n") + "WWW-Authenticate: Basic realm=\"kivo\"\r\n", true, kNetworkFailure, 22, 1, nullptr},
      {"basic on one line with digest", "/StorageService",
       "WWW-Authenticate: Digest realm=\"kivo\", nonce=\"n\", qop=auth, Basic realm=\"kivo\"\r\n", true,
       kNetworkFailure, 22, 1, nullptr},
      {"ntlm only", "/StorageService", "WWW-Authenticate: NTLM\r\n", false, kNetworkFailure, 22, 1, nullptr},
      {"no challenge at all", "/StorageService", "", false, kNetworkFailure, 22, 1, nullptr},
      {"negotiate without kerberos falls to digest", "/StorageService",
       "WWW-Authenticate: Negotiate\r\n" + DigestChallenge("n"), false, kSuccess, 0, 2, "Digest "},
      {"asmx with basic", "/Storage.asmx", "WWW-Authenticate: Basic realm=\"kivo\"\r\n", true, kSuccess, 0, 2,
       "Basic "},
      {"asmx offered only digest", "/Storage.asmx", DigestChallenge("n"), true, kNetworkFailure, 22, 1, nullptr},
  };
  for (const Case& c : cases) {
    const std::string basic = "Basic " + Base64(std::string("admin:") + kPasswordUtf8);
    ScriptedServer server([&](const ScriptedRequest& q, size_t) {
      const std::string a = q.Header("authorization");
      if (DigestValid(a, "n", q.method) || (c.acceptBasic && a == basic)) return Ok();
      return Unauthorized(c.challenges);
    });
    CallResult r = Call(server.Url(c.path).c_str(), kUser, kPassword, Bytes("r"));
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.networkError, c.networkError) << c.name;
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_EQ(requests[0].Header("authorization"), "") << c.name;
    if (c.secondAuthorizationPrefix != nullptr && requests.size() > 1) {
      EXPECT_EQ(requests[1].Header("authorization").rfind(c.secondAuthorizationPrefix, 0), 0u) << c.name;
    }
  }
}

TEST_F(AuthRules, ThreeUnauthorizedAnswersEndAfterExactlyThreeAttempts) {
  int nonce = 0;
  ScriptedServer server([&](const ScriptedRequest&, size_t) {
    return Unauthorized(DigestChallenge("n" + std::to_string(++nonce)));
  });
  CallResult r = Call(server.Url().c_str(), kUser, u"wrong", Bytes("r"));
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 22u);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(AuthRules, StatusesOtherThanOkAndUnauthorized) {
  struct Case {
    int status;
    uint32_t networkError;
  } cases[] = {{403, 23}, {500, 22}, {404, 22}, {407, 22}, {302, 22}, {204, 22}};
  for (const Case& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, size_t) {
      return ScriptedServer::Http(c.status, ScriptedServer::ResponseEnvelope(0, Base64("x")));
    });
    CallResult r = Call(server.Url().c_str(), kUser, kPassword, Bytes("r"));
    EXPECT_EQ(r.result, kNetworkFailure) << c.status;
    EXPECT_EQ(r.networkError, c.networkError) << c.status;
    EXPECT_EQ(server.Requests().size(), 1u) << c.status;
  }
}

TEST_F(AuthRules, KerberosSendsNoUserNameAndFailsWithoutCredentials) {
  // No Kerberos credential cache exists here: the transport cannot make a
  // token and ends with 22 after the one unauthenticated attempt.
  setenv("KRB5CCNAME", "FILE:/nonexistent/kivo-test-ccache", 1);
  ScriptedServer server([](const ScriptedRequest&, size_t) {
    return Unauthorized("WWW-Authenticate: Negotiate\r\nWWW-Authenticate: NTLM\r\n");
  });
  TransportOptions options{nullptr, nullptr, 1};
  CallResult r = Call(server.Url().c_str(), nullptr, nullptr, Bytes("r"), &options);
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 22u);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("authorization"), "");
  unsetenv("KRB5CCNAME");
}

TEST_F(AuthRules, LongCredentialsAreCutTo99Bytes) {
  const std::u16string longUser(150, u'u');
  const std::string expected = "Basic " + Base64(std::string(99, 'u') + ":" + kPasswordUtf8);
  ScriptedServer server([&](const ScriptedRequest& q, size_t) {
    return q.Header("authorization") == expected ? Ok() : Unauthorized("WWW-Authenticate: Basic realm=\"k\"\r\n");
  });
  CallResult r = Call(server.Url("/Storage.asmx").c_str(), longUser.c_str(), kPassword, Bytes("r"));
  EXPECT_EQ(r.result, kSuccess);
}

TEST_F(AuthRules, ProxyFromTheEnvironment) {
  ScriptedServer proxy([](const ScriptedRequest&, size_t) { return Ok(); });
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  CallResult r = Call("http://storage.kivo.invalid:16992/StorageService", nullptr, nullptr, Bytes("r"));
  unsetenv("http_proxy");
  EXPECT_EQ(r.result, kSuccess);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://storage.kivo.invalid:16992/StorageService");
}

}  // namespace
}  // namespace kivo::testing
