#include "transport/direct_exchange.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "platform/buffer.h"
#include "transport/http_exchange.h"
#include "transport/http_transport_state.h"

namespace kivo::transport {

namespace {

using Clock = std::chrono::steady_clock;

// Bodies up to this size go out in the request head's buffer, as libcurl
// sends them; a larger one follows the head from the runtime's buffer.
constexpr size_t kInlineBody = 64 * 1024;
constexpr size_t kInputBuffer = 16 * 1024;

// A runtime header line's name and whether its value is blank (libcurl
// leaves such a line out).
void LookAtLine(const std::string& line, size_t* nameLength, bool* blank) {
  const size_t colon = line.find(':');
  *nameLength = colon == std::string::npos ? line.size() : colon;
  size_t v = colon == std::string::npos ? line.size() : colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  *blank = v >= line.size();
}

// Whether the environment names a proxy libcurl would take for the scheme:
// http_proxy for HTTP (libcurl reads only the lower-case name there),
// https_proxy or HTTPS_PROXY for HTTPS, all_proxy or ALL_PROXY for either.
// One pass over the environment instead of a getenv per name.
bool EnvironmentNamesProxy(bool tls) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* e = *entry;
    const char first = e[0];
    if (first != 'h' && first != 'H' && first != 'a' && first != 'A') continue;
    const char* value = nullptr;
    auto is = [&](const char* name, size_t n) {
      if (std::strncmp(e, name, n) != 0 || e[n] != '=') return false;
      value = e + n + 1;
      return true;
    };
    const bool named = tls ? is("https_proxy", 11) || is("HTTPS_PROXY", 11) : is("http_proxy", 10);
    if ((named || is("all_proxy", 9) || is("ALL_PROXY", 9)) && *value != '\0') return true;
  }
  return false;
}

// The request head as libcurl writes it for a POST with the runtime's
// headers: request line, Host (without the scheme's default port), Accept,
// the runtime's lines in order, the Authorization line, Content-Length.
void ComposeHead(const HttpTransportState& s, const SecretText* authorizationLine, SecretText* out) {
  out->clear();
  auto add = [out](const char* text, size_t n) { Append(out, text, n); };
  auto addText = [&add](const std::string& text) { add(text.data(), text.size()); };
  add("POST ", 5);
  addText(s.requestUri);
  add(" HTTP/1.1\r\nHost: ", 17);
  addText(s.hostHeader);
  add("\r\nAccept: */*\r\n", 15);
  for (size_t i = 0; i < s.headerCount; ++i) {
    size_t nameLength = 0;
    bool blank = false;
    LookAtLine(s.headerLines[i], &nameLength, &blank);
    if (blank) continue;
    addText(s.headerLines[i]);
    add("\r\n", 2);
  }
  if (authorizationLine != nullptr) {
    add(authorizationLine->data(), std::strlen(authorizationLine->data()));
    add("\r\n", 2);
  }
  add("Content-Length: ", 16);
  char digits[24];
  size_t n = 0;
  size_t length = s.collectedLength;
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + length % 10);
    length /= 10;
  } while (length != 0);
  add(digits + sizeof digits - n, n);
  add("\r\n\r\n", 4);
}

// The limits of one attempt, as points in time.
struct Deadlines {
  Clock::time_point total = Clock::time_point::max();
  long idleMs = 0;
  Clock::time_point lastProgress;
};

// Waits until the socket is ready for events. CURLE_OK, or
// CURLE_OPERATION_TIMEDOUT with *fired saying which limit ran out.
CURLcode Wait(curl_socket_t socket, short events, const Deadlines& d, TimeoutKind* fired, char* error) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point until = d.total;
    TimeoutKind kind = TimeoutKind::kTotal;
    if (d.idleMs > 0 && d.lastProgress + std::chrono::milliseconds(d.idleMs) < until) {
      until = d.lastProgress + std::chrono::milliseconds(d.idleMs);
      kind = TimeoutKind::kIdle;
    }
    int waitMs = -1;
    if (until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      if (left <= 0) {
        *fired = kind;
        std::snprintf(error, CURL_ERROR_SIZE, "%s",
                      kind == TimeoutKind::kIdle ? "Operation too slow: nothing moved for the receive timeout"
                                                 : "Operation timed out: the total limit passed");
        return CURLE_OPERATION_TIMEDOUT;
      }
      waitMs = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd fd{socket, events, 0};
    const int ready = ::poll(&fd, 1, waitMs);
    if (ready > 0) return CURLE_OK;  // an error or hang-up shows in the next send or receive
    if (ready < 0 && errno != EINTR) {
      std::snprintf(error, CURL_ERROR_SIZE, "waiting on the connection failed: %s", std::strerror(errno));
      return CURLE_RECV_ERROR;
    }
  }
}

// Whether a kept-alive connection is still open: nothing to read, or only
// what TLS itself sends between requests (session tickets), which
// curl_easy_recv takes and answers with CURLE_AGAIN.
bool StillOpen(DirectConnection& c) {
  pollfd fd{c.socket, POLLIN, 0};
  const int ready = ::poll(&fd, 1, 0);
  if (ready == 0) return true;
  if (ready < 0) return false;
  char byte = 0;
  size_t got = 0;
  return curl_easy_recv(c.curl, &byte, 1, &got) == CURLE_AGAIN;
}

CURLcode SendAll(DirectConnection& c, const char* data, size_t n, Deadlines& d, TimeoutKind* fired, char* error) {
  size_t off = 0;
  while (off < n) {
    size_t sent = 0;
    const CURLcode code = curl_easy_send(c.curl, data + off, n - off, &sent);
    if (code == CURLE_AGAIN) {
      const CURLcode waited = Wait(c.socket, POLLOUT, d, fired, error);
      if (waited != CURLE_OK) return waited;
      continue;
    }
    if (code != CURLE_OK) return code;
    off += sent;
    d.lastProgress = Clock::now();
  }
  return CURLE_OK;
}

// Makes the connection, within what is left of the attempt's total limit
// (the attempt started at start).
CURLcode Connect(HttpTransportState& s, const char* caFile, const char* caPath, const DirectLimits& limits,
                 Clock::time_point start, DirectHandleMaker makeHandle) {
  DirectConnection& c = s.direct;
  CloseDirectConnection(&c);
  long totalMs = limits.totalMs;
  if (totalMs > 0) {
    const long spent = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    totalMs = spent < totalMs ? totalMs - spent : 1;
  }
  c.curl = makeHandle(s);
  if (c.curl == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode code = curl_easy_setopt(c.curl, CURLOPT_URL, s.url.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(c.curl, CURLOPT_CAINFO, caFile);
  if (code == CURLE_OK) code = curl_easy_setopt(c.curl, CURLOPT_CAPATH, caPath);
  if (code == CURLE_OK) code = curl_easy_setopt(c.curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connectMs);
  if (code == CURLE_OK) code = curl_easy_setopt(c.curl, CURLOPT_TIMEOUT_MS, totalMs);
  if (code == CURLE_OK) code = curl_easy_perform(c.curl);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    s.attempt.firedTimeout = ConnectPhaseTimeout(limits.connectMs, totalMs);  // only connecting happened
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (code == CURLE_OK) code = curl_easy_getinfo(c.curl, CURLINFO_ACTIVESOCKET, &socket);
  if (code == CURLE_OK && socket == CURL_SOCKET_BAD) code = CURLE_COULDNT_CONNECT;
  if (code != CURLE_OK) {
    CloseDirectConnection(&c);
    return code;
  }
  c.socket = socket;
  c.origin = s.origin;
  c.hasCaFile = caFile != nullptr;
  c.caFile = caFile != nullptr ? caFile : "";
  c.hasCaPath = caPath != nullptr;
  c.caPath = caPath != nullptr ? caPath : "";
  return CURLE_OK;
}

enum class Outcome { kAnswered, kNothing, kFailed };

// Sends the request and reads its response over the open connection.
Outcome Exchange(HttpTransportState& s, bool inlineBody, const DirectLimits& limits, Clock::time_point start,
                 ResponseCallback onHeader, ResponseCallback onBody, CURLcode* code, bool* keep) {
  DirectConnection& c = s.direct;
  AttemptRecord& a = s.attempt;
  *keep = false;
  Deadlines d;
  if (limits.totalMs > 0) d.total = start + std::chrono::milliseconds(limits.totalMs);
  d.idleMs = limits.idleMs;
  d.lastProgress = Clock::now();
  ++a.requestStarts;
  // c.request holds the head and, when it is small, the body after it.
  *code = SendAll(c, c.request.data(), c.request.size(), d, &a.firedTimeout, s.curlError);
  if (*code == CURLE_OK && !inlineBody) {
    *code = SendAll(c, reinterpret_cast<const char*>(s.body), s.collectedLength, d, &a.firedTimeout, s.curlError);
  }
  if (*code != CURLE_OK) {
    // A connection the peer closed shows here or in the first read alike.
    return *code == CURLE_SEND_ERROR ? Outcome::kNothing : Outcome::kFailed;
  }

  HttpResponseReader reader(onHeader, onBody, &s);
  if (c.input.size() < kInputBuffer) c.input.resize(kInputBuffer);
  HttpResponseReader::Status status = HttpResponseReader::Status::kMore;
  bool waitFirst = true;  // the answer is not there the moment the request went out
  bool excess = false;
  while (status == HttpResponseReader::Status::kMore) {
    if (waitFirst) {
      *code = Wait(c.socket, POLLIN, d, &a.firedTimeout, s.curlError);
      if (*code != CURLE_OK) return Outcome::kFailed;
    }
    size_t got = 0;
    *code = curl_easy_recv(c.curl, c.input.data(), c.input.size(), &got);
    if (*code == CURLE_AGAIN) {
      waitFirst = true;
      continue;
    }
    if (*code != CURLE_OK) return reader.SawAnything() ? Outcome::kFailed : Outcome::kNothing;
    if (got == 0) {
      if (!reader.SawAnything()) return Outcome::kNothing;
      status = reader.End();
      break;
    }
    d.lastProgress = Clock::now();
    size_t used = 0;
    status = reader.Feed(c.input.data(), got, &used);
    excess = used < got;
    // A full buffer may leave more in TLS's own: read again before waiting.
    waitFirst = got < c.input.size();
  }
  using Status = HttpResponseReader::Status;
  switch (status) {
    case Status::kDone:
      *code = CURLE_OK;
      *keep = reader.KeepAlive() && !excess;
      return Outcome::kAnswered;
    case Status::kStopped:
      *code = CURLE_WRITE_ERROR;
      break;
    case Status::kMalformed:
      *code = CURLE_WEIRD_SERVER_REPLY;
      break;
    case Status::kTooLarge:
      *code = CURLE_RECV_ERROR;
      break;
    default:
      *code = CURLE_PARTIAL_FILE;
      break;
  }
  std::snprintf(s.curlError, CURL_ERROR_SIZE, "%s", reader.Problem());
  return Outcome::kFailed;
}

}  // namespace

void CloseDirectConnection(DirectConnection* c) {
  if (c->curl != nullptr) curl_easy_cleanup(c->curl);  // closes its connection
  c->curl = nullptr;
  c->socket = CURL_SOCKET_BAD;
  c->origin.clear();
  c->hasCaFile = false;
  c->caFile.clear();
  c->hasCaPath = false;
  c->caPath.clear();
}

bool DirectEndpointFits(const std::string& host, const std::string& requestUri) {
  // A host name or address as libcurl writes it in Host: no IPv6 zone, no
  // name to be converted.
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_' ||
                    ch == '[' || ch == ']' || ch == ':';
    if (!ok) return false;
  }
  if (host.empty() || requestUri.empty() || requestUri[0] != '/') return false;
  for (char ch : requestUri) {
    if (ch <= 0x20 || ch >= 0x7F || ch == '#') return false;
  }
  return true;
}

bool DirectExchangeFits(const HttpTransportState& s) {
  if (!s.directEndpoint) return false;
  // libcurl's own reading of the environment decides about a proxy and
  // its exceptions; any proxy named at all leaves the exchange to it.
  if (EnvironmentNamesProxy(s.url.compare(0, 6, "https:") == 0)) return false;
  // libcurl adds a Content-Type of its own when the runtime gave none, and
  // leaves its Accept out when the runtime gave one.
  bool contentType = false;
  for (size_t i = 0; i < s.headerCount; ++i) {
    size_t nameLength = 0;
    bool blank = false;
    LookAtLine(s.headerLines[i], &nameLength, &blank);
    const char* name = s.headerLines[i].data();
    if (base::EqualsNoCase(name, nameLength, "accept")) return false;
    if (base::EqualsNoCase(name, nameLength, "content-type") && !blank) contentType = true;
  }
  return contentType;
}

CURLcode PerformDirect(HttpTransportState& s, const SecretText* authorizationLine, const char* caFile,
                       const char* caPath, const DirectLimits& limits, DirectHandleMaker makeHandle,
                       ResponseCallback onHeader, ResponseCallback onBody) {
  DirectConnection& c = s.direct;
  AttemptRecord& a = s.attempt;
  const Clock::time_point start = Clock::now();
  const bool inlineBody = s.collectedLength <= kInlineBody;
  size_t head = 0;
  try {
    ComposeHead(s, authorizationLine, &c.request);
    head = c.request.size();
    if (inlineBody) Append(&c.request, reinterpret_cast<const char*>(s.body), s.collectedLength);
  } catch (const std::bad_alloc&) {
    c.request.clear();
    return CURLE_OUT_OF_MEMORY;
  }
  // The head holds the Authorization line: wiped however the attempt ends.
  auto finish = [&c, head](CURLcode code) {
    platform::SecureZero(c.request.data(), head);
    c.request.clear();
    return code;
  };
  bool reused = c.curl != nullptr && c.socket != CURL_SOCKET_BAD && c.origin == s.origin &&
                OptionalTextIs(caFile, c.hasCaFile, c.caFile) && OptionalTextIs(caPath, c.hasCaPath, c.caPath) &&
                StillOpen(c);
  if (!reused) {
    const CURLcode connected = Connect(s, caFile, caPath, limits, start, makeHandle);
    if (connected != CURLE_OK) return finish(connected);
  }
  for (;;) {
    CURLcode code = CURLE_OK;
    bool keep = false;
    const Outcome outcome = Exchange(s, inlineBody, limits, start, onHeader, onBody, &code, &keep);
    if (outcome == Outcome::kAnswered) {
      if (!keep) CloseDirectConnection(&c);
      return finish(CURLE_OK);
    }
    CloseDirectConnection(&c);
    if (outcome == Outcome::kNothing && reused) {
      // The kept-alive connection closed under the request. Without
      // credentials it goes again on a new connection, as libcurl would
      // send it; with them it does not (see AttemptRecord).
      if (a.credentialsInRequest) {
        a.repeatRefused = true;
        return finish(CURLE_GOT_NOTHING);
      }
      reused = false;
      const CURLcode connected = Connect(s, caFile, caPath, limits, start, makeHandle);
      if (connected != CURLE_OK) return finish(connected);
      continue;
    }
    if (outcome == Outcome::kNothing && code == CURLE_OK) {
      std::snprintf(s.curlError, CURL_ERROR_SIZE, "Empty reply from server");
      return finish(CURLE_GOT_NOTHING);
    }
    return finish(code);
  }
}

}  // namespace kivo::transport
