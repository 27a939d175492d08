#include "transport/http_transport.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <curl/curl.h>

#include "transport/curl_memory.h"
#include "transport/direct_exchange.h"
#include "transport/http_exchange.h"
#include "transport/network_error.h"
#include "transport/url.h"

namespace kivo::transport {

namespace {

// The runtime needs a valid socket value while a request is open; no
// descriptor of this value exists, so a stray close() of it does nothing.
constexpr SOAP_SOCKET kRequestHandle = 0x7FFFFFF0;

// URL parts longer than this are refused: no device endpoint comes near it,
// and it bounds the request URI that Digest signs.
constexpr size_t kMaxUrlPart = 259;
// A header line, "\r\n" included, must fit in this many characters.
constexpr size_t kMaxHeaderLine = 259;

// The hooks answer the runtime with its own int error values, and the SOAP
// transaction reports the runtime's error as the network error: this is where
// a network error value of the transport becomes one.
constexpr int RuntimeError(uint32_t networkError) { return static_cast<int>(networkError); }
constexpr int kRuntimeOutOfMemory = RuntimeError(kTransportOutOfMemory);
// The runtime's code for a refused copy of a context that holds the transport.
constexpr int kRuntimeCopyRefused = 11;

// The runtime's I/O hooks that the transport takes over.
struct RuntimeHooks {
  SOAP_SOCKET (*fopen)(struct soap*, const char*, const char*, int) = nullptr;
  int (*fposthdr)(struct soap*, const char*, const char*) = nullptr;
  int (*fsend)(struct soap*, const char*, size_t) = nullptr;
  size_t (*frecv)(struct soap*, char*, size_t) = nullptr;
  int (*fclose)(struct soap*) = nullptr;
  int (*fparse)(struct soap*) = nullptr;
  int (*fprepareinitrecv)(struct soap*) = nullptr;

  // The hooks the context has now.
  static RuntimeHooks Of(const struct soap* soap) {
    return RuntimeHooks{soap->fopen,  soap->fposthdr, soap->fsend,           soap->frecv,
                        soap->fclose, soap->fparse,   soap->fprepareinitrecv};
  }
  // Makes these the context's hooks.
  void InstallIn(struct soap* soap) const {
    soap->fopen = fopen;
    soap->fposthdr = fposthdr;
    soap->fsend = fsend;
    soap->frecv = frecv;
    soap->fclose = fclose;
    soap->fparse = fparse;
    soap->fprepareinitrecv = fprepareinitrecv;
  }
};

struct Plugin {
  HttpTransportState state;
  RuntimeHooks previous;  // the runtime's hooks before ours, put back when the plug-in goes
};

Plugin* Find(struct soap* soap) { return static_cast<Plugin*>(soap_lookup_plugin(soap, kHttpTransportId)); }

// Drops everything of the request in progress.
void ReleaseRequest(HttpTransportState& s) {
  s.requestOpen = false;
  s.headerCount = 0;
  s.ownBody.clear();
  s.body = nullptr;
  s.expectedLength = kNoLength;
  s.collectedLength = 0;
  s.exchanged = false;
  s.httpUser = nullptr;
  s.httpPassword = nullptr;
  s.response.clear();
  s.responseOffset = 0;
}

// Splits the endpoint; the libcurl code of a failure says why it cannot be
// used.
CURLcode SplitEndpoint(HttpTransportState& s, const char* endpoint) {
  Url url;
  const ResultCode parsed = ParseUrl(endpoint, &url);
  if (parsed == kInternalError) return CURLE_OUT_OF_MEMORY;
  // libcurl's own answers: a scheme it does not know is a malformed URL to
  // it, one it knows but the road does not speak an unsupported protocol.
  if (parsed != kSuccess || !url.schemeKnown) return CURLE_URL_MALFORMAT;
  if (url.scheme != "http" && url.scheme != "https") return CURLE_UNSUPPORTED_PROTOCOL;
  if (url.host.size() > kMaxUrlPart || url.path.size() > kMaxUrlPart) return CURLE_URL_MALFORMAT;
  // User information in the URL is never used as credentials.
  s.url = url.withoutUserInfo;
  s.host = url.host;
  s.port = std::atoi(url.effectivePort.c_str());
  s.origin = url.scheme + "://" + url.host + ":" + url.effectivePort;
  s.requestUri = url.path + (url.query.empty() ? std::string() : "?" + url.query);
  s.asmx = IsAsmxUrl(endpoint);
  const bool defaultPort = url.effectivePort == (url.scheme == "https" ? "443" : "80");
  s.hostHeader = defaultPort ? url.host : url.host + ":" + url.effectivePort;
  s.directEndpoint = DirectEndpointFits(url.host, s.requestUri);
  return CURLE_OK;
}

// The parts of the endpoint, split anew only when its text changed.
CURLcode PrepareRequest(HttpTransportState& s, const char* endpoint) {
  if (s.endpointSplit && endpoint != nullptr && s.splitEndpoint == endpoint) return CURLE_OK;
  s.endpointSplit = false;
  const CURLcode failure = SplitEndpoint(s, endpoint);
  if (failure != CURLE_OK) return failure;
  s.splitEndpoint = endpoint;
  s.endpointSplit = true;
  return CURLE_OK;
}

SOAP_SOCKET TransportOpen(struct soap* soap, const char* endpoint, const char*, int) {
  Plugin* p = Find(soap);
  if (p == nullptr) {
    soap->error = SOAP_PLUGIN_ERROR;
    return SOAP_INVALID_SOCKET;
  }
  soap->error = SOAP_OK;
  HttpTransportState& s = p->state;
  ReleaseRequest(s);
  s.detail = ExchangeDetail();
  CURLcode failure = CURLE_OK;
  try {
    failure = PrepareRequest(s, endpoint);
  } catch (const std::bad_alloc&) {
    failure = CURLE_OUT_OF_MEMORY;
  }
  if (failure != CURLE_OK) {
    // The cause stays in the exchange detail in libcurl's own terms.
    s.detail.curlCode = static_cast<uint32_t>(failure);
    SetExchangeReason(&s.detail, curl_easy_strerror(failure));
    soap->error = RuntimeError(OpenFailure(failure));
    return SOAP_INVALID_SOCKET;
  }
  s.requestOpen = true;
  return kRequestHandle;
}

// A header name, with its length: names of another length never match, so
// most comparisons end there.
struct HeaderName {
  const char* text;
  size_t length;
};

template <size_t N>
constexpr HeaderName Name(const char (&text)[N]) {
  return HeaderName{text, N - 1};
}

constexpr HeaderName kContentLength = Name("Content-Length");

bool NameIs(const char* key, size_t keyLength, const HeaderName& name) {
  return keyLength == name.length && EqualsNoCase(key, name.text);
}

// Header names that libcurl writes itself from what it sends: the body's
// real length, the host it connects to; credentials come only from the
// transport.
bool OwnedByTransport(const char* key, size_t keyLength) {
  static constexpr HeaderName kOwned[] = {
      kContentLength, Name("Host"), Name("Authorization"), Name("Proxy-Authorization"), Name("Transfer-Encoding"),
      Name("Expect")};
  for (const HeaderName& name : kOwned) {
    if (NameIs(key, keyLength, name)) return true;
  }
  return false;
}

int TransportPostHeader(struct soap* soap, const char* key, const char* value) {
  Plugin* p = Find(soap);
  if (p == nullptr || !p->state.requestOpen) return SOAP_EOF;
  HttpTransportState& s = p->state;
  soap->error = SOAP_OK;
  if (key != nullptr && value == nullptr) {
    // The request line starts every request. The credentials leave the
    // context here, so the runtime composes no Authorization header.
    s.collectedLength = 0;
    s.expectedLength = kNoLength;
    s.exchanged = false;
    s.headerCount = 0;
    s.httpUser = soap->userid;
    s.httpPassword = soap->passwd;
    soap->userid = nullptr;
    soap->passwd = nullptr;
    return SOAP_OK;
  }
  if (key == nullptr) return SOAP_OK;
  const size_t keyLength = std::strlen(key);
  const size_t valueLength = std::strlen(value);
  if (keyLength + 2 + valueLength + 2 > kMaxHeaderLine) return kRuntimeOutOfMemory;
  if (NameIs(key, keyLength, kContentLength)) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value, &end, 10);
    s.expectedLength = (end != value && *end == '\0') ? static_cast<size_t>(n) : kNoLength;
  }
  if (OwnedByTransport(key, keyLength)) return SOAP_OK;
  for (size_t i = 0; i < s.headerCount; ++i) {
    const std::string& present = s.headerNames[i];
    if (NameIs(key, keyLength, HeaderName{present.c_str(), present.size()})) return SOAP_OK;  // add only when new
  }
  try {
    if (s.headerCount == s.headerLines.size()) {
      s.headerLines.emplace_back();
      s.headerNames.emplace_back();
    }
    std::string& line = s.headerLines[s.headerCount];
    line.assign(key, keyLength).append(": ", 2).append(value, valueLength);
    s.headerNames[s.headerCount].assign(key, keyLength);
  } catch (const std::bad_alloc&) {
    return kRuntimeOutOfMemory;
  }
  ++s.headerCount;
  return SOAP_OK;
}

// Runs the exchange; SOAP_OK, or the runtime error that carries its network
// error.
int Exchange(struct soap* soap, HttpTransportState& s) {
  s.exchanged = true;
  ResultCode result = kNetworkFailure;
  uint32_t networkError = kTransportOutOfMemory;
  if (s.curl != nullptr || ResetCurlHandle(s) == kSuccess) {
    try {
      result = RunExchange(s, &networkError);
    } catch (const std::bad_alloc&) {
      result = kNetworkFailure;
      networkError = kTransportOutOfMemory;
    }
  }
  // The credentials and a borrowed body are the runtime's; neither is used
  // past this point.
  s.httpUser = nullptr;
  s.httpPassword = nullptr;
  s.body = nullptr;
  s.ownBody.clear();
  s.responseOffset = 0;
  if (result != kSuccess) s.response.clear();
  // The runtime gives up the request once the response is read, so every
  // call opens anew; libcurl keeps the connection itself.
  soap->keep_alive = 0;
  return result == kSuccess ? SOAP_OK : RuntimeError(networkError);
}

int TransportSend(struct soap* soap, const char* bytes, size_t length) {
  Plugin* p = Find(soap);
  if (p == nullptr || !p->state.requestOpen) return SOAP_EOF;
  HttpTransportState& s = p->state;
  soap->error = SOAP_OK;
  if (s.exchanged) return SOAP_OK;  // more than was announced: nowhere to go
  if (s.collectedLength == 0 && length == s.expectedLength) {
    // The whole message in one piece: sent from the runtime's buffer.
    s.body = reinterpret_cast<const uint8_t*>(bytes);
    s.collectedLength = length;
    return Exchange(soap, s);
  }
  try {
    const auto* piece = reinterpret_cast<const uint8_t*>(bytes);  // copied as a block, not char by char
    s.ownBody.insert(s.ownBody.end(), piece, piece + length);
  } catch (const std::bad_alloc&) {
    return kRuntimeOutOfMemory;
  }
  s.body = s.ownBody.data();
  s.collectedLength = s.ownBody.size();
  if (s.expectedLength != kNoLength && s.collectedLength == s.expectedLength) return Exchange(soap, s);
  return SOAP_OK;
}

// Before the runtime reads: a body whose length was never announced, or
// that did not match it, goes out now as it stands.
int TransportPrepareReceive(struct soap* soap) {
  Plugin* p = Find(soap);
  if (p == nullptr) return SOAP_OK;
  HttpTransportState& s = p->state;
  if (s.requestOpen && !s.exchanged && s.collectedLength > 0) {
    const int result = Exchange(soap, s);
    if (result != SOAP_OK) return soap->error = result;
  }
  return p->previous.fprepareinitrecv != nullptr ? p->previous.fprepareinitrecv(soap) : SOAP_OK;
}

size_t TransportReceive(struct soap* soap, char* buffer, size_t capacity) {
  Plugin* p = Find(soap);
  if (p == nullptr) return 0;
  HttpTransportState& s = p->state;
  if (!s.requestOpen || !s.exchanged || s.responseOffset >= s.response.size()) return 0;
  const size_t n = std::min(capacity, s.response.size() - s.responseOffset);
  std::memcpy(buffer, s.response.data() + s.responseOffset, n);
  s.responseOffset += n;
  return n;
}

int TransportClose(struct soap* soap) {
  Plugin* p = Find(soap);
  if (p != nullptr) ReleaseRequest(p->state);
  soap->socket = SOAP_INVALID_SOCKET;
  return SOAP_OK;
}

// libcurl has read the HTTP header already; what receive returns is the body.
int TransportParse(struct soap*) { return SOAP_OK; }

int TransportCopy(struct soap*, struct soap_plugin*, struct soap_plugin*) { return kRuntimeCopyRefused; }

void TransportDelete(struct soap* soap, struct soap_plugin* plugin) {
  auto* p = static_cast<Plugin*>(plugin->data);
  if (p == nullptr) return;
  ReleaseRequest(p->state);
  ReleaseCurlHandles(p->state);
  p->previous.InstallIn(soap);
  delete p;
  plugin->data = nullptr;
}

// Drops a certificate kept for the context and the connections that were
// authenticated with it.
void ForgetClientCertificate(HttpTransportState& s) {
  if (!s.clientCertificate.Present()) return;
  s.clientCertificate.Reset();
  // A handle that could not be made now is tried again by the next exchange.
  (void)ResetCurlHandle(s);
}

// Sets one of the certificate choices, text or none (null). False when it
// already was exactly that, so that nothing which depends on it changes.
bool ChangeOptionalText(const char* text, bool* isSet, std::string* value) {
  if (OptionalTextIs(text, *isSet, *value)) return false;
  *isSet = text != nullptr;
  *value = text != nullptr ? text : "";
  return true;
}

}  // namespace

bool IsAsmxUrl(const char* url) {
  if (url == nullptr) return false;
  const char* hit = std::strstr(url, ".asmx");
  return hit != nullptr && hit[5] == '\0';
}

int RegisterHttpTransport(struct soap* soap, struct soap_plugin* plugin, void*) {
  if (EnsureCurlInitialized() != kSuccess) return kRuntimeOutOfMemory;
  auto* p = new (std::nothrow) Plugin;
  if (p == nullptr) return kRuntimeOutOfMemory;
  HttpTransportState& s = p->state;
  if (soap->connect_timeout > 0) s.connectTimeout = soap->connect_timeout;
  if (soap->recv_timeout > 0) s.receiveTimeout = soap->recv_timeout;
  if (soap->send_timeout > 0) s.sendTimeout = soap->send_timeout;
  if (ResetCurlHandle(s) != kSuccess) {
    ReleaseCurlHandles(s);
    delete p;
    return kRuntimeOutOfMemory;
  }
  plugin->id = kHttpTransportId;
  plugin->data = p;
  plugin->fcopy = TransportCopy;
  plugin->fdelete = TransportDelete;
  p->previous = RuntimeHooks::Of(soap);
  const RuntimeHooks ours{TransportOpen,  TransportPostHeader, TransportSend,          TransportReceive,
                          TransportClose, TransportParse,      TransportPrepareReceive};
  ours.InstallIn(soap);
  return SOAP_OK;
}

bool HasHttpTransport(struct soap* soap) { return Find(soap) != nullptr; }

int TransportFirstResponseByte(struct soap* soap) {
  Plugin* p = Find(soap);
  if (p == nullptr || soap->frecv != TransportReceive) return -1;
  const HttpTransportState& s = p->state;
  if (!s.requestOpen || !s.exchanged || s.responseOffset != 0 || s.response.empty()) return -1;
  return s.response.front();
}

void SetTransportTarget(struct soap* soap, const char* url) {
  Plugin* p = Find(soap);
  if (p == nullptr) return;
  HttpTransportState& s = p->state;
  try {
    s.targetUrl = url != nullptr ? url : "";
  } catch (const std::bad_alloc&) {
    s.targetUrl.clear();  // no host: the target counts as remote, as IsLocalTarget answers then
  }
  s.localTargetKnown = false;
  // A certificate chosen from the store for one kind of target carries that
  // kind's usage only: one held from a target of the other kind goes, with
  // the connections it authenticated. Only then is the answer needed now.
  if (s.clientCertificate.Present() && !s.hasCertificatePath &&
      LocalTargetAnswer(s) != s.certificateLocalTarget) {
    ForgetClientCertificate(s);
  }
}

ResultCode ApplyTransportTimeouts(struct soap* soap, uint64_t connectMs, uint64_t totalMs) {
  Plugin* p = Find(soap);
  if (p == nullptr || connectMs > kMaxTransportLimitMs || totalMs > kMaxTransportLimitMs) return kInvalidParameter;
  HttpTransportState& s = p->state;
  const long previousConnect = s.callerConnectMs;
  const long previousTotal = s.callerTotalMs;
  s.callerConnectMs = static_cast<long>(connectMs);
  s.callerTotalMs = static_cast<long>(totalMs);
  // On the handle in place: its kept-alive connections stay.
  if (ApplyTimeouts(s) == kSuccess) return kSuccess;
  s.callerConnectMs = previousConnect;
  s.callerTotalMs = previousTotal;
  (void)ApplyTimeouts(s);
  return kInvalidParameter;
}

ResultCode ApplyTransportEnd(struct soap* soap, uint64_t msFromNow) {
  Plugin* p = Find(soap);
  if (p == nullptr || msFromNow > kMaxTransportLimitMs) return kInvalidParameter;
  std::optional<std::chrono::steady_clock::time_point>& end = p->state.callerEnd;
  if (msFromNow == 0) {
    end.reset();
  } else {
    end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msFromNow);
  }
  return kSuccess;
}

CallerLimits TransportCallerLimits(struct soap* soap) {
  Plugin* p = Find(soap);
  if (p == nullptr) return CallerLimits();
  const HttpTransportState& s = p->state;
  return CallerLimits{s.callerConnectMs, s.callerTotalMs, s.callerEnd};
}

void SetTransportCaFile(struct soap* soap, const char* path) {
  Plugin* p = Find(soap);
  if (p == nullptr) return;
  HttpTransportState& s = p->state;
  const bool set = path != nullptr && *path != '\0';
  std::string copy(set ? path : "");  // may throw before anything changes
  s.callerCaFile.swap(copy);
  s.hasCallerCaFile = set;
}

void GetTransportDetail(struct soap* soap, ExchangeDetail* detail) {
  Plugin* p = Find(soap);
  *detail = p != nullptr ? p->state.detail : ExchangeDetail();
}

void SetTransportUseKerberos(struct soap* soap, uint32_t useKerberos) {
  if (Plugin* p = Find(soap)) p->state.useKerberos = useKerberos;
}

void SetTransportClientCertificate(struct soap* soap, const char* path) {
  Plugin* p = Find(soap);
  if (p == nullptr) return;
  HttpTransportState& s = p->state;
  if (ChangeOptionalText(path, &s.hasCertificatePath, &s.clientCertificatePath)) ForgetClientCertificate(s);
}

void SetTransportClientCertificateName(struct soap* soap, const char* name) {
  Plugin* p = Find(soap);
  if (p == nullptr) return;
  HttpTransportState& s = p->state;
  // A certificate read from a file was not chosen by the name.
  if (ChangeOptionalText(name, &s.hasCertificateName, &s.clientCertificateName) && !s.hasCertificatePath) {
    ForgetClientCertificate(s);
  }
}

}  // namespace kivo::transport
