#include "transport/http_exchange.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/ssl.h>

#include "base/ascii.h"
#include "platform/buffer.h"
#include "transport/local_target.h"
#include "transport/negotiate.h"
#include "transport/network_error.h"

namespace kivo::transport {

namespace {

// The status code of a status line ("HTTP/1.1 200 OK"): the number after
// the first space, 0 when there is none.
long StatusOf(const char* line, size_t n) {
  const void* space = std::memchr(line, ' ', n);
  if (space == nullptr) return 0;
  size_t i = static_cast<size_t>(static_cast<const char*>(space) - line) + 1;
  while (i < n && line[i] == ' ') ++i;
  long status = 0;
  size_t digits = 0;
  while (i < n && digits < 9 && line[i] >= '0' && line[i] <= '9') {
    status = status * 10 + (line[i] - '0');
    ++i;
    ++digits;
  }
  return status;
}

// Each response (a proxy's CONNECT answer or a 100 Continue included) starts
// with its status line; the record describes the last one. At the end of a
// 401's headers the transport decides whether the transfer may go on: a
// server that offers Basic to an endpoint not ending in ".asmx" is refused
// before anything else is sent to it.
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto& state = *static_cast<HttpTransportState*>(context);
  AttemptRecord& a = state.attempt;
  const size_t n = size * count;
  try {
    if (base::StartsWithNoCase(data, n, "HTTP/")) {
      a.status = StatusOf(data, n);
      a.offered = 0;
      a.challenges.clear();
    } else if (a.status == 401 && base::StartsWithNoCase(data, n, "WWW-Authenticate:")) {
      std::string value(data + 17, n - 17);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      const size_t first = a.challenges.size();
      ParseChallenges(value, &a.challenges);
      for (size_t i = first; i < a.challenges.size(); ++i) a.offered |= SchemeBit(a.challenges[i].scheme);
    } else if ((n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n')) {
      if (a.status == 401 && !state.asmx && (a.offered & kAuthBasic) != 0) {
        a.refusedBasic = true;
        return 0;  // aborts the transfer
      }
    }
  } catch (const std::bad_alloc&) {
    a.outOfMemory = true;
    return 0;
  }
  return n;
}

// The body of a 200 is kept for the runtime; any other body is read and
// dropped. Either way no more than kMaxResponseBody bytes are accepted.
size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto& state = *static_cast<HttpTransportState*>(context);
  AttemptRecord& a = state.attempt;
  const size_t n = size * count;
  if (n > kMaxResponseBody - a.bodyBytes) {
    a.tooLarge = true;
    return 0;
  }
  a.bodyBytes += n;
  if (a.status == 200) {
    try {
      // As bytes: inserting chars into the byte vector would convert them
      // one at a time instead of copying the block.
      const auto* bytes = reinterpret_cast<const uint8_t*>(data);
      state.response.insert(state.response.end(), bytes, bytes + n);
    } catch (const std::bad_alloc&) {
      a.outOfMemory = true;
      return 0;
    }
  }
  return n;
}

int StateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this when the server asks for a client certificate and none
// is set: the caller's certificate file, else the one chosen from the store
// earlier in this context, else a new search of the store.
int OnClientCertificateRequest(SSL* ssl, X509** cert, EVP_PKEY** key) {
  auto* state = static_cast<HttpTransportState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex()));
  if (state == nullptr) return 0;
  state->attempt.certificateRequested = true;
  if (!state->clientCertificate.Present()) {
    if (state->hasCertificatePath) {
      LoadCredentialFile(state->clientCertificatePath, &state->clientCertificate);
    } else {
      const uint32_t local = LocalTargetAnswer(*state);
      FindClientCertificate(local == 1, state->hasCertificateName ? state->clientCertificateName.c_str() : nullptr,
                            &state->clientCertificate);
      state->certificateLocalTarget = local;
    }
  }
  if (!state->clientCertificate.Present()) return 0;
  state->clientCertificate.Share(cert, key);
  state->attempt.certificateOffered = true;
  return 1;
}

// libcurl calls this when a request is about to go out on a connection. A
// second call in one transfer is libcurl sending the request again on a new
// connection because the kept-alive one closed without an answer, and the
// device may have read the request and carried it out before it closed. A
// request with credentials is not sent twice: a Digest answer sent again
// repeats a nonce count the device has seen, which it must refuse as a
// replay (a 401 that would read as a wrong password), and the operation
// may not be one to run twice. The transfer then fails as the closed
// connection it is (see RunExchange). A request without credentials (the
// probe that draws the challenge) may go again.
int OnRequestStart(void* context, char*, char*, int, int) {
  AttemptRecord& a = static_cast<HttpTransportState*>(context)->attempt;
  if (++a.requestStarts > 1 && a.credentialsInRequest) {
    a.repeatRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

CURLcode OnSslContext(CURL*, void* sslContext, void* context) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (StateIndex() < 0 || SSL_CTX_set_ex_data(ctx, StateIndex(), context) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_client_cert_cb(ctx, OnClientCertificateRequest);
  return CURLE_OK;
}

}  // namespace

uint32_t LocalTargetAnswer(HttpTransportState& state) {
  if (!state.localTargetKnown) {
    state.localTarget = IsLocalTarget(state.targetUrl.c_str()) ? 1 : 0;
    state.localTargetKnown = true;
  }
  return state.localTarget;
}

namespace {

// The limits in milliseconds; 0: libcurl's default.
long ConnectLimit(const HttpTransportState& state) {
  return state.callerConnectMs > 0 ? state.callerConnectMs : state.connectTimeout * 1000;
}

long TotalLimit(const HttpTransportState& state) {
  if (state.callerTotalMs > 0) return state.callerTotalMs;
  return ConnectLimit(state) + (state.receiveTimeout + state.sendTimeout) * 1000;
}

// Seconds without progress that fail a transfer; 0: none.
long IdleLimit(const HttpTransportState& state) {
  return state.receiveTimeout > 0 ? state.receiveTimeout : state.sendTimeout;
}

constexpr long kCurlDefaultConnect = 300000;  // libcurl's connect limit when given 0

// The attempt's connect and total limits: the state's, cut to what is left
// before the caller's end (rounded up, so the cut never ends an attempt
// before the end does). Set on the handle and kept in the attempt record
// for TimeoutThatFired. An attempt that would start after the end is not
// made: CURLE_OPERATION_TIMEDOUT with endPassed set.
CURLcode LimitAttempt(HttpTransportState& state) {
  AttemptRecord& a = state.attempt;
  a.connectMs = ConnectLimit(state);
  a.totalMs = TotalLimit(state);
  if (state.callerEnd) {
    const long left = static_cast<long>(
        std::chrono::ceil<std::chrono::milliseconds>(*state.callerEnd - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      a.endPassed = true;
      return CURLE_OPERATION_TIMEDOUT;
    }
    a.connectMs = std::min(a.connectMs > 0 ? a.connectMs : kCurlDefaultConnect, left);
    a.totalMs = a.totalMs > 0 ? std::min(a.totalMs, left) : left;
  }
  CURLcode code = curl_easy_setopt(state.curl, CURLOPT_CONNECTTIMEOUT_MS, a.connectMs);
  if (code == CURLE_OK) code = curl_easy_setopt(state.curl, CURLOPT_TIMEOUT_MS, a.totalMs);
  return code;
}

}  // namespace

TimeoutKind ConnectPhaseTimeout(long connectMs, long totalMs) {
  const long connect = connectMs > 0 ? connectMs : kCurlDefaultConnect;
  return totalMs > 0 && totalMs <= connect ? TimeoutKind::kTotal : TimeoutKind::kConnect;
}

ResultCode ApplyTimeouts(HttpTransportState& state) {
  CURL* c = state.curl;
  if (c == nullptr) return kInvalidParameter;
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ConnectLimit(state)));  // 0: libcurl's default
  // Receive and send timeouts: a transfer that makes no progress for that
  // long fails, and no attempt runs longer than the total limit, so a
  // server that trickles cannot hold the thread forever either.
  const long idle = IdleLimit(state);
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, idle > 0 ? 1L : 0L));
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TotalLimit(state)));
  return ok ? kSuccess : kInvalidParameter;
}

void ReleaseCurlHandles(HttpTransportState& state) {
  CloseDirectConnection(&state.direct);
  if (state.multi != nullptr) curl_multi_cleanup(state.multi);  // closes the kept connections
  state.multi = nullptr;
  state.watch = TransferWatch();
  if (state.curl != nullptr) curl_easy_cleanup(state.curl);
  state.curl = nullptr;
}

namespace {

// The options of every connection, the direct exchanges' included: no
// signals, HTTP and HTTPS only, the server's certificate verified, the
// client-certificate callback, no resumed TLS session, the words of a
// failure in the state's buffer.
bool SetConnectionOptions(CURL* c, HttpTransportState& state) {
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  // Server certificates are always verified, host name included; nothing in
  // the library can turn this off.
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext));
  set(curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &state));
  // A resumed TLS session would carry the client identity of an earlier
  // handshake past a change of certificate.
  set(curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state.curlError));
  return ok;
}

// A connect-only handle for the direct exchanges; its connect and total
// limits are set for each connection.
CURL* NewDirectHandle(HttpTransportState& state) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return nullptr;
  const long idle = IdleLimit(state);
  if (!SetConnectionOptions(c, state) || curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, idle > 0 ? 1L : 0L) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle) != CURLE_OK) {
    curl_easy_cleanup(c);
    return nullptr;
  }
  return c;
}

}  // namespace

ResultCode ResetCurlHandle(HttpTransportState& state) {
  ReleaseCurlHandles(state);
  state.curl = curl_easy_init();
  CURL* c = state.curl;
  if (c == nullptr) return kInternalError;
  bool ok = SetConnectionOptions(c, state);
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_POST, 1L));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &state));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &state));
  set(curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnRequestStart));
  set(curl_easy_setopt(c, CURLOPT_PREREQDATA, &state));
  ok = ok && ApplyTimeouts(state) == kSuccess;
  const char* caFile = nullptr;
  const char* caPath = nullptr;
  state.hasDefaultCaFile = curl_easy_getinfo(c, CURLINFO_CAINFO, &caFile) == CURLE_OK && caFile != nullptr;
  state.defaultCaFile = state.hasDefaultCaFile ? caFile : "";
  state.hasDefaultCaPath = curl_easy_getinfo(c, CURLINFO_CAPATH, &caPath) == CURLE_OK && caPath != nullptr;
  state.defaultCaPath = state.hasDefaultCaPath ? caPath : "";
  return ok ? kSuccess : kInternalError;
}

namespace {

// Whether libcurl may be given path as its CA bundle: anything but a regular
// file (a FIFO, a device, a directory) is refused. A path that does not
// exist is left to libcurl, which says so itself.
bool BundleMayBeOpened(const char* path) {
  struct stat st;
  return ::stat(path, &st) != 0 || S_ISREG(st.st_mode);
}

// One HTTP exchange with the given Authorization value (or none).
CURLcode Perform(HttpTransportState& state, const char* authorization) {
  state.attempt = AttemptRecord();
  state.attempt.credentialsInRequest = authorization != nullptr;
  state.response.clear();
  // Composed in wiped storage: for Basic the value is the password in
  // base64. libcurl reads it from here while it writes the request, into
  // memory that it frees (so wipes) after. The storage is the state's, kept
  // from one attempt to the next, and wiped when the attempt is over.
  SecretText& authorizationLine = state.authorizationLine;
  struct WipeAfter {
    SecretText& text;
    ~WipeAfter() {
      platform::SecureZero(text.data(), text.size());
      text.clear();
    }
  } wipe{authorizationLine};
  if (authorization != nullptr) {
    static const char kName[] = "Authorization: ";
    const size_t n = std::strlen(authorization);
    authorizationLine.reserve(sizeof kName + n);
    Append(&authorizationLine, kName, sizeof kName - 1);
    Append(&authorizationLine, authorization, n);
    authorizationLine.push_back('\0');
  }
  CURLcode code = LimitAttempt(state);
  // The thread's own bundle, else KIVOLIB_CA_FILE, read at every request: a
  // bundle replaces the system store rather than adding to it, and without
  // one the system store is back in force. A connection is kept only for
  // requests with the same trust settings, so a change of bundle is never
  // answered over a connection verified under the one before.
  const char* caFile = state.hasCallerCaFile ? state.callerCaFile.c_str() : std::getenv("KIVOLIB_CA_FILE");
  const bool bundle = caFile != nullptr && *caFile != '\0';
  const char* useCaFile = bundle ? caFile : state.hasDefaultCaFile ? state.defaultCaFile.c_str() : nullptr;
  const char* useCaPath = bundle ? nullptr : state.hasDefaultCaPath ? state.defaultCaPath.c_str() : nullptr;
  state.curlError[0] = '\0';
  const bool tls = state.url.compare(0, 6, "https:") == 0;
  if (code == CURLE_OK && tls && bundle && !BundleMayBeOpened(caFile)) {
    // libcurl would open it blocking, outside every time limit: a FIFO
    // with no writer would hold the exchange for ever.
    std::snprintf(state.curlError, sizeof state.curlError, "the CA bundle %s is not a regular file", caFile);
    code = CURLE_SSL_CACERT_BADFILE;
  }
  if (code != CURLE_OK) return code;
  if (DirectExchangeFits(state)) {
    DirectLimits limits;
    limits.connectMs = state.attempt.connectMs;
    limits.totalMs = state.attempt.totalMs;
    limits.idleMs = IdleLimit(state) * 1000;
    return PerformDirect(state, authorization != nullptr ? &authorizationLine : nullptr, useCaFile, useCaPath, limits,
                         NewDirectHandle, OnHeader, OnBody);
  }
  std::vector<curl_slist>& list = state.headerList;
  list.resize(state.headerCount + 2);
  size_t linked = 0;
  auto link = [&](const char* line) {
    list[linked] = curl_slist{const_cast<char*>(line), nullptr};
    if (linked > 0) list[linked - 1].next = &list[linked];
    ++linked;
  };
  for (size_t i = 0; i < state.headerCount; ++i) link(state.headerLines[i].c_str());
  link("Expect:");  // no 100-continue round trip
  if (authorization != nullptr) link(authorizationLine.data());
  CURL* c = state.curl;
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_URL, state.url.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.data());
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_POSTFIELDS, state.body);
  if (code == CURLE_OK) {
    code = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(state.collectedLength));
  }
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_CAINFO, useCaFile);
  if (code == CURLE_OK) code = curl_easy_setopt(c, CURLOPT_CAPATH, useCaPath);
  if (code == CURLE_OK && state.multi == nullptr) {
    state.multi = NewTransferMulti(&state.watch);
    if (state.multi == nullptr) code = CURLE_OUT_OF_MEMORY;
  }
  if (code == CURLE_OK) code = RunTransfer(state.multi, state.watch, c);
  if (code == CURLE_OK) {
    long status = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) state.attempt.status = status;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  return code;
}

const AuthChallenge* FindChallenge(const AttemptRecord& a, uint32_t bit) {
  for (const AuthChallenge& c : a.challenges) {
    if (SchemeBit(c.scheme) == bit) return &c;
  }
  return nullptr;
}

// Which limit ended a transfer that libcurl reports as timed out. libcurl
// gives one code for all of them, so the limits and the attempt's progress
// tell. Before the connection (with its TLS handshake) is made, libcurl waits
// for the smaller of the connect and total limits. Once connected, the idle
// limit can fire only after that many seconds without progress, so a total
// limit no longer than it is the one that fired; otherwise the total one did
// only when that much time has passed (a quarter second allows for the
// difference between libcurl's clocks). Limits in milliseconds.
TimeoutKind TimeoutThatFired(const HttpTransportState& state) {
  constexpr curl_off_t kClockSlack = 250000;  // microseconds
  curl_off_t elapsed = 0;
  curl_off_t connected = 0;
  curl_off_t handshaken = 0;
  curl_easy_getinfo(state.curl, CURLINFO_TOTAL_TIME_T, &elapsed);
  curl_easy_getinfo(state.curl, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(state.curl, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  const long total = state.attempt.totalMs;
  const bool tls = state.origin.compare(0, 6, "https:") == 0;
  if (connected == 0 || (tls && handshaken == 0)) return ConnectPhaseTimeout(state.attempt.connectMs, total);
  const long idle = IdleLimit(state) * 1000;
  if (idle <= 0 || (total > 0 && total <= idle)) return TimeoutKind::kTotal;
  if (total > 0 && elapsed + kClockSlack >= static_cast<curl_off_t>(total) * 1000) return TimeoutKind::kTotal;
  return TimeoutKind::kIdle;
}

// What the last attempt of an exchange showed, for the caller's diagnosis.
void DescribeExchange(HttpTransportState& state, CURLcode code, uint32_t attempts, bool credentialsSent,
                      bool unanswered) {
  const AttemptRecord& a = state.attempt;
  ExchangeDetail& d = state.detail;
  d = ExchangeDetail();
  d.httpStatus = a.status > 0 ? static_cast<uint32_t>(a.status) : 0;
  d.curlCode = static_cast<uint32_t>(code);
  d.attempts = a.endPassed ? attempts - 1 : attempts;  // the last one was not sent
  d.tlsVerificationFailed = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    d.timeout = a.endPassed                               ? TimeoutKind::kTotal
                : a.firedTimeout != TimeoutKind::kNone ? a.firedTimeout
                                                        : TimeoutThatFired(state);
  }
  if (credentialsSent && !a.endPassed) d.flags |= kExchangeCredentialsSent;
  if (unanswered) d.flags |= kExchangeChallengeUnanswered;
  if (a.refusedBasic) d.flags |= kExchangeBasicRefused;
  if (a.tooLarge) d.flags |= kExchangeResponseTooLarge;
  if (a.certificateRequested) d.flags |= kExchangeCertificateRequested;
  if (a.certificateOffered) d.flags |= kExchangeCertificateOffered;
  // libcurl's message for a transfer that the transport itself aborted
  // would speak of a failed write; say what happened instead.
  if (a.repeatRefused) {
    SetExchangeReason(&d, "the device closed the connection without answering; the request is not sent again, "
                          "as the device may have carried it out");
  } else if (a.refusedBasic) {
    SetExchangeReason(&d, "the server offered Basic authentication to an endpoint not ending in \".asmx\"");
  } else if (a.tooLarge) {
    SetExchangeReason(&d, "the response body is larger than the transport accepts (1 MiB)");
  } else if (a.endPassed) {
    SetExchangeReason(&d, "the thread's deadline for its exchanges passed before the request was sent");
  } else if (code != CURLE_OK) {
    SetExchangeReason(&d, state.curlError[0] != '\0' ? state.curlError : curl_easy_strerror(code));
  }
}

// The network error of a transfer that libcurl could not complete.
uint32_t FailedTransferError(const AttemptRecord& a, CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY || a.outOfMemory) return kTransportOutOfMemory;
  if (a.refusedBasic || a.tooLarge) return kTransportHttpFailure;
  if (a.certificateRequested) return kTransportCertificateFailure;
  return kTransportHttpFailure;
}

}  // namespace

ResultCode RunExchange(HttpTransportState& state, uint32_t* networkError) {
  std::string& authorization = state.authorization;  // Digest or Negotiate: holds no secret
  SecretText basic;           // Basic: the password in base64
  const char* answer = nullptr;

  // A server that challenged this context before is answered at once with
  // the next use of its nonce: no 401 round trip.
  auto digest = state.digestSessions.find(state.origin);
  if (!state.asmx && state.useKerberos != 1 && state.httpUser != nullptr && digest != state.digestSessions.end() &&
      DigestAuthorization(&digest->second, state.httpUser, state.httpPassword, "POST", state.requestUri,
                          &authorization) == kSuccess) {
    answer = authorization.c_str();
  }

  ResultCode result = kNetworkFailure;
  uint32_t failure = kTransportHttpFailure;
  int retries = 0;
  uint32_t attempts = 0;
  CURLcode code = CURLE_OK;
  bool credentialsSent = false;
  bool unanswered = false;  // a 401 the transport had no answer for
  while (retries < 3) {
    credentialsSent = answer != nullptr;
    ++attempts;
    code = Perform(state, answer);
    const AttemptRecord& a = state.attempt;
    // The send libcurl was stopped from repeating: the request went out and
    // the connection closed with nothing read, which libcurl reports as
    // an empty reply when it does not try again.
    if (code == CURLE_ABORTED_BY_CALLBACK && a.repeatRefused) code = CURLE_GOT_NOTHING;
    if (code != CURLE_OK) {
      failure = FailedTransferError(a, code);
      break;
    }
    if (a.status == 200) {
      result = kSuccess;
      break;
    }
    if (a.status == 403) {
      failure = kTransportCertificateFailure;
      break;
    }
    failure = kTransportHttpFailure;
    if (a.status != 401) break;

    unanswered = true;
    const uint32_t preferred = PreferredAuthScheme(a.offered);
    if (preferred == 0) break;
    if (preferred == kAuthNegotiate && state.useKerberos == 1) {
      std::string why;
      if (NegotiateAuthorization(ServicePrincipalName(state.host, state.port), &authorization, &why) != kSuccess) {
        break;
      }
      answer = authorization.c_str();
    } else if (state.asmx) {
      // Basic only where it is the endpoint's scheme and the server asked for
      // it: the password then travels merely encoded.
      if ((a.offered & kAuthBasic) == 0 ||
          BasicAuthorization(state.httpUser, state.httpPassword, &basic) != kSuccess) {
        break;
      }
      answer = basic.data();
    } else {
      const AuthChallenge* challenge = FindChallenge(a, kAuthDigest);
      DigestSession session;
      if (challenge == nullptr || state.httpUser == nullptr || StartDigestSession(*challenge, &session) != kSuccess ||
          DigestAuthorization(&session, state.httpUser, state.httpPassword, "POST", state.requestUri,
                              &authorization) != kSuccess) {
        state.digestSessions.erase(state.origin);
        break;
      }
      if (state.digestSessions.size() >= kMaxDigestSessions && state.digestSessions.count(state.origin) == 0) {
        state.digestSessions.erase(state.digestSessions.begin());
      }
      state.digestSessions[state.origin] = std::move(session);
      answer = authorization.c_str();
    }
    unanswered = false;
    ++retries;
  }
  DescribeExchange(state, code, attempts, credentialsSent, unanswered);
  // A Negotiate token is not left behind in the kept storage.
  platform::SecureZero(authorization.data(), authorization.size());
  authorization.clear();
  if (result != kSuccess) *networkError = failure;
  return result;
}

}  // namespace kivo::transport
