// The authentication pieces on their own: challenge parsing, the scheme
// preference, and Digest and Basic answers against the published examples.
#include "transport/http_auth.h"
#include "transport/negotiate.h"

#include <gtest/gtest.h>

namespace kivo::transport {
namespace {

TEST(ChallengeParsing, SplitsSchemesParametersAndTokens) {
  struct Case {
    const char* value;
    std::vector<std::string> schemes;
  } cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", {"Digest"}},
      {"Digest realm=\"a, b\", nonce=\"n\", Basic realm=\"x\"", {"Digest", "Basic"}},
      {"Negotiate, NTLM", {"Negotiate", "NTLM"}},
      {"Negotiate YIIabc==, Basic realm=x", {"Negotiate", "Basic"}},
      {"NTLM", {"NTLM"}},
      {"  ,, Basic", {"Basic"}},
      {"", {}},
      {"=garbage, Digest nonce=1", {"Digest"}},
      {"Digest realm=\"unterminated", {"Digest"}},
  };
  for (const Case& c : cases) {
    std::vector<AuthChallenge> parsed;
    ParseChallenges(c.value, &parsed);
    std::vector<std::string> schemes;
    for (const auto& p : parsed) schemes.push_back(p.scheme);
    EXPECT_EQ(schemes, c.schemes) << c.value;
  }
  std::vector<AuthChallenge> parsed;
  ParseChallenges("Digest realm=\"a, \\\"b\\\"\", nonce=abc, Negotiate YIIabc==", &parsed);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].params["realm"], "a, \"b\"");
  EXPECT_EQ(parsed[0].params["nonce"], "abc");
  EXPECT_EQ(parsed[1].token68, "YIIabc==");
}

TEST(ChallengeParsing, KeepsABoundedNumber) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "Basic, ";
  std::vector<AuthChallenge> parsed;
  ParseChallenges(many, &parsed);
  EXPECT_EQ(parsed.size(), kMaxChallenges);
}

TEST(SchemePreference, NegotiateThenNtlmPassportDigestBasic) {
  EXPECT_EQ(PreferredAuthScheme(kAuthBasic | kAuthDigest), kAuthDigest);
  EXPECT_EQ(PreferredAuthScheme(kAuthBasic | kAuthNtlm | kAuthNegotiate), kAuthNegotiate);
  EXPECT_EQ(PreferredAuthScheme(kAuthBasic | kAuthPassport), kAuthPassport);
  EXPECT_EQ(PreferredAuthScheme(kAuthBasic), kAuthBasic);
  EXPECT_EQ(PreferredAuthScheme(0), 0u);
  EXPECT_EQ(SchemeBit("digest"), kAuthDigest);
  EXPECT_EQ(SchemeBit("Bearer"), 0u);
}

AuthChallenge Parse(const char* value) {
  std::vector<AuthChallenge> parsed;
  ParseChallenges(value, &parsed);
  return parsed.at(0);
}

// The examples of RFC 2617 (MD5) and RFC 7616 (SHA-256).
TEST(DigestAnswer, MatchesPublishedExamples) {
  struct Case {
    const char* challenge;
    const char* password;
    const char* method;
    const char* cnonce;
    const char* response;
  } cases[] = {
      {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       "Circle Of Life", "GET", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
      {"Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
       "Circle of Life", "GET", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
  };
  for (const Case& c : cases) {
    DigestSession session;
    ASSERT_EQ(StartDigestSession(Parse(c.challenge), &session), kSuccess) << c.challenge;
    std::string value;
    ASSERT_EQ(DigestAuthorization(&session, "Mufasa", c.password, c.method, "/dir/index.html", &value, c.cnonce),
              kSuccess);
    EXPECT_NE(value.find(std::string("response=\"") + c.response + "\""), std::string::npos) << value;
    EXPECT_NE(value.find("nc=00000001"), std::string::npos);
    EXPECT_EQ(value.find(c.password), std::string::npos);
    // The next use of the same nonce counts on.
    ASSERT_EQ(DigestAuthorization(&session, "Mufasa", c.password, c.method, "/dir/index.html", &value), kSuccess);
    EXPECT_NE(value.find("nc=00000002"), std::string::npos);
  }
}

TEST(DigestAnswer, RefusesWhatItCannotAnswer) {
  for (const char* challenge : {"Digest realm=r, nonce=n, qop=auth-int", "Digest realm=r, nonce=n, algorithm=SHA-512",
                                "Digest realm=r", "Digest realm=r, nonce=n, algorithm=MD5-sess"}) {
    DigestSession session;
    EXPECT_EQ(StartDigestSession(Parse(challenge), &session), kInvalidParameter) << challenge;
  }
  DigestSession legacy;
  ASSERT_EQ(StartDigestSession(Parse("Digest realm=r, nonce=n"), &legacy), kSuccess);
  std::string value;
  ASSERT_EQ(DigestAuthorization(&legacy, "u", "p", "POST", "/", &value), kSuccess);
  EXPECT_EQ(value.find("qop="), std::string::npos);
}

TEST(Negotiate, PrincipalCarriesThePort) {
  EXPECT_EQ(ServicePrincipalName("amt.example", 16992), "HTTP/amt.example:16992");
  EXPECT_EQ(ServicePrincipalName("amt.example", 443), "HTTP/amt.example:443");
  std::string value, why;
  setenv("KRB5CCNAME", "FILE:/nonexistent/kivo-unit-ccache", 1);
  EXPECT_EQ(NegotiateAuthorization("HTTP/amt.example:16992", &value, &why), kAuthenticationFailed);
  EXPECT_FALSE(why.empty());
  unsetenv("KRB5CCNAME");
}

TEST(BasicAnswer, EncodesUserAndPassword) {
  SecretText value;
  ASSERT_EQ(BasicAuthorization("Aladdin", "open sesame", &value), kSuccess);
  EXPECT_STREQ(value.data(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  ASSERT_EQ(BasicAuthorization("", "", &value), kSuccess);
  EXPECT_STREQ(value.data(), "Basic Og==");
  EXPECT_EQ(BasicAuthorization(nullptr, "p", &value), kInvalidParameter);
}

}  // namespace
}  // namespace kivo::transport
