// The emulator's Kerberos acceptor on real tokens: the library's own
// Negotiate tokens, made from the user's ticket, checked against keytabs
// and service principals; garbage and replayed tokens refused without harm.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "kerberos/kerberos_fixture.h"
#include "roads/kerberos_verifier.h"
#include "transport/negotiate.h"

namespace kivo::testing {
namespace {

using roads::AcceptNegotiateToken;
using roads::KerberosAcceptorOptions;

constexpr char kService[] = "HTTP/127.0.0.1:4711";

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

std::vector<uint8_t> Unbase64(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  size_t size = n < 0 ? 0 : static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // EVP counts the padding
  out.resize(size);
  return out;
}

class KerberosAcceptor : public KerberosEnvironment {
 protected:
  void SetUp() override {
    KerberosEnvironment::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(realm_->AddPrincipal(kService, serviceKeytab_, &error)) << error;
  }

  // A fresh token of the library for principal (a new authenticator each
  // time, so the replay cache never refuses it).
  std::string Token(const std::string& principal = kService) {
    std::string value;
    std::string why;
    EXPECT_EQ(transport::NegotiateAuthorization(principal, &value, &why), kSuccess) << why;
    const std::string prefix = "Negotiate ";
    return value.compare(0, prefix.size(), prefix) == 0 ? value.substr(prefix.size()) : "";
  }

  KerberosAcceptorOptions Options(const std::string& principal = kService) {
    return KerberosAcceptorOptions{serviceKeytab_, principal};
  }
};

TEST_F(KerberosAcceptor, AcceptsTheTicketOfItsOwnPrincipalOnly) {
  struct Case {
    const char* label;
    std::string keytab;  // "" for the one KRB5_KTNAME names
    std::string principal;
    bool accepted;
  };
  const std::string service = serviceKeytab_;
  const Case cases[] = {
      {"exact principal", service, kService, true},
      {"with its realm", service, std::string(kService) + "@" + test::TestRealm::kRealm, true},
      {"any host, same port", service, "HTTP/*:4711", true},
      {"keytab from KRB5_KTNAME", "", kService, true},
      {"another port", service, "HTTP/127.0.0.1:4712", false},
      {"any host, another port", service, "HTTP/*:4712", false},
      {"without the port", service, "HTTP/127.0.0.1", false},
      {"another realm", service, std::string(kService) + "@OTHER.TEST", false},
      {"no principal configured", service, "", false},
      {"keytab without the key", realmDir_.File("alice.keytab"), kService, false},
      {"no keytab file", realmDir_.File("missing.keytab"), kService, false},
  };
  setenv("KRB5_KTNAME", ("FILE:" + serviceKeytab_).c_str(), 1);
  for (const Case& c : cases) {
    const roads::NegotiateOutcome out = AcceptNegotiateToken(KerberosAcceptorOptions{c.keytab, c.principal}, Token());
    EXPECT_EQ(out.accepted, c.accepted) << c.label << ": " << out.reason;
    if (c.accepted) {
      EXPECT_EQ(out.clientPrincipal, std::string("alice@") + test::TestRealm::kRealm) << c.label;
      EXPECT_EQ(out.servicePrincipal, std::string(kService) + "@" + test::TestRealm::kRealm) << c.label;
      EXPECT_FALSE(out.replyToken.empty()) << c.label << ": SPNEGO answers with its final state";
    } else {
      EXPECT_TRUE(out.clientPrincipal.empty()) << c.label;
      EXPECT_TRUE(out.replyToken.empty()) << c.label;
      EXPECT_FALSE(out.reason.empty()) << c.label;
    }
  }
}

TEST_F(KerberosAcceptor, RefusesGarbageAndReplays) {
  const std::string good = Token();
  std::vector<uint8_t> bytes = Unbase64(good);
  ASSERT_GT(bytes.size(), 64u);
  std::vector<uint8_t> flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x5A;
  std::vector<uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  std::vector<uint8_t> random(300);
  ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);

  struct Case {
    const char* label;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"padding only", "===="},
      {"not base64", "not*base64!"},
      {"white space inside", good.substr(0, 8) + " " + good.substr(8)},
      {"length not a multiple of four", good + "A"},
      {"three bytes", "YWJj"},
      {"random bytes", Base64(random)},
      {"first half of a token", Base64(truncated)},
      {"a token with a flipped byte", Base64(flipped)},
      {"far too long", std::string(200000, 'A')},
  };
  for (const Case& c : cases) {
    const roads::NegotiateOutcome out = AcceptNegotiateToken(Options(), c.token);
    EXPECT_FALSE(out.accepted) << c.label;
    EXPECT_TRUE(out.replyToken.empty()) << c.label;
  }

  // The untouched token still opens, once: a captured Authorization header
  // cannot be played back.
  EXPECT_TRUE(AcceptNegotiateToken(Options(), good).accepted);
  const roads::NegotiateOutcome again = AcceptNegotiateToken(Options(), good);
  EXPECT_FALSE(again.accepted);
  EXPECT_NE(again.reason.find("replay"), std::string::npos) << again.reason;
}

TEST(ServicePrincipalPattern, HostWildcardStandsForOneHostName) {
  struct Case {
    const char* pattern;
    const char* principal;
    bool matches;
  } cases[] = {
      {"HTTP/127.0.0.1:80", "HTTP/127.0.0.1:80@R.TEST", true},
      {"HTTP/127.0.0.1:80@R.TEST", "HTTP/127.0.0.1:80@S.TEST", false},
      {"HTTP/*:80", "HTTP/device.example:80@R.TEST", true},
      {"HTTP/*:80", "HTTP/:80@R.TEST", false},
      {"HTTP/*:80", "HTTP/a/b:80@R.TEST", false},
      {"HTTP/*:80", "HTTP/a:81:80@R.TEST", false},
      {"HTTP/*:80", "HOST/a:80@R.TEST", false},
      {"HTTP/127.0.0.1:80", "HTTP/127.0.0.1:8080@R.TEST", false},
      {"", "HTTP/127.0.0.1:80@R.TEST", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roads::ServicePrincipalMatches(c.pattern, c.principal), c.matches) << c.pattern << " " << c.principal;
  }
}

}  // namespace
}  // namespace kivo::testing
