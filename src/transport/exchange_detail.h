// What the transport saw of the calling thread's last failed remote
// transaction, beyond the one network error value that
// KIVOLIB_GetLastNetworkError reports: 22 covers a refused password, a 404,
// an untrusted server certificate, a redirect and a server that never
// answers alike, and each of them calls for a different fix.
//
// Kept per thread (thread-local), so no lock: a transaction runs on its
// caller's thread, and the thread that just failed is the one that asks.
// A transaction that succeeds leaves the record of the last failure alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::transport {

// Which limit ended an exchange (the public KIVOLIB_TIMEOUT_ values).
enum class TimeoutKind : uint32_t {
  kNone = 0,
  kConnect = 1,  // the connection (TCP and TLS handshake) was not made in time
  kTotal = 2,    // the whole attempt took longer than the total limit
  kIdle = 3,     // connected, but nothing moved for the receive/send timeout
};

// Bits of ExchangeDetail::flags (the public KIVOLIB_EXCHANGE_ values).
constexpr uint32_t kExchangeCredentialsSent = 1;       // the last attempt answered a challenge
constexpr uint32_t kExchangeBasicRefused = 2;          // Basic offered to an endpoint not ending in ".asmx"
constexpr uint32_t kExchangeChallengeUnanswered = 4;   // a 401 with no scheme (or no credentials) to answer it
constexpr uint32_t kExchangeResponseTooLarge = 8;      // the response body passed the transport's cap
constexpr uint32_t kExchangeCertificateRequested = 16; // the server asked for a client certificate
constexpr uint32_t kExchangeCertificateOffered = 32;   // and one was offered

constexpr size_t kExchangeReasonSize = 256;

struct ExchangeDetail {
  uint32_t networkError = 0;  // as KIVOLIB_GetLastNetworkError gave it
  uint32_t httpStatus = 0;    // status of the last response, 0 when none came
  uint32_t curlCode = 0;      // libcurl's result of the last transfer
  bool tlsVerificationFailed = false;
  TimeoutKind timeout = TimeoutKind::kNone;
  uint32_t attempts = 0;  // HTTP requests sent (authentication retries count)
  uint32_t flags = 0;
  char reason[kExchangeReasonSize] = {};  // libcurl's words for a failed transfer
};

// Copies text into detail->reason, cut to fit and NUL-terminated.
void SetExchangeReason(ExchangeDetail* detail, const char* text);

// The calling thread's last failed remote transaction (all zero before one).
const ExchangeDetail& LastFailedExchange();
void RecordFailedExchange(const ExchangeDetail& detail);

}  // namespace kivo::transport
