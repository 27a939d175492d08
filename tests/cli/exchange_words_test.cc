// The failures a shell test cannot make kivo-device produce (a redirect, a
// connection never made, a stalled transfer, the authentication steps the
// library declines) still each get their own sentence and exit code.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "explain.h"

namespace kivo::cli {
namespace {

KIVOLIB_ExchangeDetail Detail(uint32_t status, uint32_t curlCode, uint32_t timeout, uint32_t flags) {
  KIVOLIB_ExchangeDetail d{};
  d.size = sizeof d;
  d.networkError = 22;
  d.httpStatus = status;
  d.curlCode = curlCode;
  d.timeout = timeout;
  d.flags = flags;
  d.attempts = 1;
  return d;
}

TEST(ExchangeWords, EachFailureItsOwnSentenceAndExit) {
  struct Case {
    const char* name;
    KIVOLIB_ExchangeDetail detail;
    Exit exit;
    const char* words;
  } cases[] = {
      {"redirect", Detail(302, 0, 0, 0), Exit::kInvalidArgument, "redirect (HTTP 302)"},
      {"connect limit", Detail(0, 28, KIVOLIB_TIMEOUT_CONNECT, 0), Exit::kNetwork, "connect limit"},
      {"idle", Detail(0, 28, KIVOLIB_TIMEOUT_IDLE, 0), Exit::kNetwork, "sent nothing"},
      {"total", Detail(0, 28, KIVOLIB_TIMEOUT_TOTAL, 0), Exit::kNetwork, "total time limit"},
      {"password", Detail(401, 0, 0, KIVOLIB_EXCHANGE_CREDENTIALS_SENT), Exit::kCredentials, "user name and password"},
      {"no scheme", Detail(401, 0, 0, KIVOLIB_EXCHANGE_CHALLENGE_UNANSWERED), Exit::kCredentials, "scheme"},
      {"basic refused", Detail(401, 23, 0, KIVOLIB_EXCHANGE_BASIC_REFUSED), Exit::kCredentials, "Basic"},
      {"forbidden", Detail(403, 0, 0, 0), Exit::kCredentials, "HTTP 403"},
      {"no client certificate", Detail(0, 56, 0, KIVOLIB_EXCHANGE_CERTIFICATE_REQUESTED), Exit::kCredentials,
       "none was offered"},
      {"client certificate refused",
       Detail(0, 56, 0, KIVOLIB_EXCHANGE_CERTIFICATE_REQUESTED | KIVOLIB_EXCHANGE_CERTIFICATE_OFFERED),
       Exit::kCredentials, "refused the client certificate"},
      {"server error", Detail(500, 0, 0, 0), Exit::kNetwork, "HTTP 500"},
      {"closed after the credentials", Detail(0, 52, 0, KIVOLIB_EXCHANGE_CREDENTIALS_SENT), Exit::kNetwork,
       "before running the request again"},
  };
  for (const Case& c : cases) {
    const ExchangeExplanation e = ExplainExchange(c.detail);
    EXPECT_EQ(e.exit, c.exit) << c.name;
    EXPECT_NE(e.sentence.find(c.words), std::string::npos) << c.name << ": " << e.sentence;
    EXPECT_EQ(e.sentence.find("most often"), std::string::npos) << c.name;
  }
  // A server that challenged for the credentials is the storage service:
  // a failure after them needs no probe.
  EXPECT_FALSE(ExplainExchange(Detail(0, 52, 0, KIVOLIB_EXCHANGE_CREDENTIALS_SENT)).probe);
  // A failure before any answer leaves the rest to the reachability probe.
  KIVOLIB_ExchangeDetail refused = Detail(0, 7, 0, 0);
  std::snprintf(refused.reason, sizeof refused.reason, "Failed to connect");
  const ExchangeExplanation e = ExplainExchange(refused);
  EXPECT_TRUE(e.probe);
  EXPECT_NE(e.sentence.find("Failed to connect"), std::string::npos) << e.sentence;
}

}  // namespace
}  // namespace kivo::cli
