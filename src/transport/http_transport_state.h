// The HTTP transport's state in one SOAP context (so, one prepared thread):
// the connections that stay open between transactions (the direct
// exchanges' one, and the libcurl handle's for a proxy), the caller's
// transport options, the request being collected from the runtime,
// the response handed back to it, and the Digest sessions that let later
// requests answer without a new 401.
//
// Used only by the thread that owns the context; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "transport/client_certificate.h"
#include "transport/curl_transfer.h"
#include "transport/direct_exchange.h"
#include "transport/exchange_detail.h"
#include "transport/http_auth.h"

namespace kivo::transport {

constexpr size_t kNoLength = static_cast<size_t>(-1);

// Whether an optional setting, kept as isSet and value, is text (none when
// text is null).
inline bool OptionalTextIs(const char* text, bool isSet, const std::string& value) {
  return text == nullptr ? !isSet : isSet && value == text;
}
// Largest response body the transport accepts; a larger one fails the call.
constexpr size_t kMaxResponseBody = 1u << 20;
// Digest sessions kept per context (one per server origin).
constexpr size_t kMaxDigestSessions = 16;

// What one HTTP exchange (one curl_easy_perform) showed. Filled by the
// libcurl callbacks.
struct AttemptRecord {
  long status = 0;
  uint32_t offered = 0;  // scheme bits of a 401's WWW-Authenticate lines
  std::vector<AuthChallenge> challenges;
  bool refusedBasic = false;  // aborted: Basic offered to a non-".asmx" endpoint
  bool tooLarge = false;      // aborted: body above kMaxResponseBody
  size_t bodyBytes = 0;
  bool certificateRequested = false;  // the server asked for a client certificate
  bool certificateOffered = false;
  bool outOfMemory = false;
  // libcurl sends a request again on a new connection when the kept-alive
  // one it went out on closed without an answer. A request that carried
  // credentials is not sent twice (see Perform); these record that.
  bool credentialsInRequest = false;
  uint32_t requestStarts = 0;  // times libcurl was about to send the request
  bool repeatRefused = false;  // a second send was stopped
  // The limits the attempt ran with, in milliseconds (connect 0: libcurl's
  // default; total 0: none), after the caller's end cut them.
  long connectMs = 0;
  long totalMs = 0;
  bool endPassed = false;  // not sent: the caller's end had passed
  // Which limit ended the attempt, when the transport itself (not
  // libcurl's transfer) watched the limits.
  TimeoutKind firedTimeout = TimeoutKind::kNone;
};

struct HttpTransportState {
  CURL* curl = nullptr;
  // Runs curl's transfers and keeps its connections; made at the first
  // transfer after curl, released with it.
  CURLM* multi = nullptr;
  TransferWatch watch;
  long connectTimeout = 0;  // seconds, from the SOAP context; 0: libcurl's default
  long receiveTimeout = 0;
  long sendTimeout = 0;
  // The caller's limits for this thread (milliseconds; 0: the defaults above).
  long callerConnectMs = 0;
  long callerTotalMs = 0;
  // The caller's end for this thread's exchanges; none without one.
  std::optional<std::chrono::steady_clock::time_point> callerEnd;
  char curlError[CURL_ERROR_SIZE] = {};  // libcurl's words for the last failure
  // The caller's CA bundle for this thread, in place of KIVOLIB_CA_FILE.
  bool hasCallerCaFile = false;
  std::string callerCaFile;
  // libcurl's own trust store, put back when neither bundle is set.
  bool hasDefaultCaFile = false;
  std::string defaultCaFile;
  bool hasDefaultCaPath = false;
  std::string defaultCaPath;

  // Transport options, as the SOAP transaction last handed them over.
  bool hasCertificateName = false;
  std::string clientCertificateName;
  bool hasCertificatePath = false;
  std::string clientCertificatePath;
  ClientCredential clientCertificate;  // offered when a server asks; kept
  uint32_t useKerberos = 0;

  // The target of the current transaction and whether it names this machine
  // (1) or not (0). The answer decides only which access usage a certificate
  // from the store must carry, so it is worked out (LocalTargetAnswer) when
  // that question comes up: when a server asks for a certificate and none is
  // held, or when a transaction starts with one from the store held. Most
  // transactions never ask, and resolving the host and listing the
  // interfaces is the dearest step of a transaction otherwise.
  std::string targetUrl;
  bool localTargetKnown = false;
  uint32_t localTarget = 0;
  // The answer in force when the held store certificate was chosen.
  uint32_t certificateLocalTarget = 0;

  // The request in progress (from open to close).
  bool requestOpen = false;
  // url to asmx below are worked out from the endpoint text alone; they are
  // kept with that text, so a context that keeps talking to one endpoint
  // splits it once.
  bool endpointSplit = false;
  std::string splitEndpoint;
  std::string url;         // as sent: the endpoint without user information
  std::string origin;      // scheme://host:port
  std::string requestUri;  // path and query, as Digest signs it
  std::string host;
  int port = 0;
  bool asmx = false;
  std::string hostHeader;  // Host as libcurl writes it: no port when it is the scheme's own
  bool directEndpoint = false;  // DirectEndpointFits for host and requestUri
  // The runtime's header lines ("Name: value", add-if-new), the first
  // headerCount of them, and their names. The strings stay from one request
  // to the next, so a request with the headers of the one before writes them
  // into the storage they had.
  std::vector<std::string> headerLines;
  std::vector<std::string> headerNames;
  size_t headerCount = 0;
  // The list libcurl is given: nodes over headerLines and the transport's
  // own lines, linked anew for each attempt (libcurl reads it during the
  // transfer and copies nothing of the list itself).
  std::vector<curl_slist> headerList;
  std::vector<uint8_t> ownBody;
  const uint8_t* body = nullptr;  // ownBody's bytes or, without a copy, the runtime's
  size_t expectedLength = kNoLength;
  size_t collectedLength = 0;
  bool exchanged = false;
  const char* httpUser = nullptr;  // the SOAP transaction's buffers, this request only
  const char* httpPassword = nullptr;
  std::vector<uint8_t> response;
  size_t responseOffset = 0;

  // The connection of the exchanges that go without libcurl's transfer.
  DirectConnection direct;
  // Storage kept from one exchange to the next: the Digest or Negotiate
  // answer (no secret), and the Authorization line of an attempt (wiped once
  // the attempt is over).
  std::string authorization;
  SecretText authorizationLine;

  std::map<std::string, DigestSession> digestSessions;  // by origin
  AttemptRecord attempt;
  // What the current transaction's exchange showed; cleared when a request
  // opens, so it never describes an earlier transaction.
  ExchangeDetail detail;
};

}  // namespace kivo::transport
