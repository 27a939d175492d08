// The plain libcurl and Unix-socket clients of the baselines.
#include "plain_clients.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/local_frame.h"
#include "base/bytes.h"
#include "soap_envelope.h"

namespace kivo::bench {

namespace {

size_t Collect(char* data, size_t size, size_t count, void* context) {
  static_cast<std::string*>(context)->append(data, size * count);
  return size * count;
}

// Says which step of a local exchange failed (and the system's reason), for
// the run's failure message.
bool Failed(const char* step) {
  std::fprintf(stderr, "kivo_bench: local exchange: %s failed (%s)\n", step, std::strerror(errno));
  return false;
}

}  // namespace

CurlClient::CurlClient(const std::string& url, const std::string& user, const std::string& password,
                       const std::string& caFile) {
  curl_ = curl_easy_init();
  if (curl_ == nullptr) Fail("curl_easy_init");
  // The header set the library sends (libcurl adds Host, Accept,
  // Authorization and Content-Length itself).
  for (const char* line : {"User-Agent: gSOAP/2.8", "Content-Type: text/xml; charset=utf-8", "Connection: keep-alive",
                           "Accept-Encoding: gzip,deflate", kSoapActionHeader, "Expect:"}) {
    headers_ = curl_slist_append(headers_, line);
  }
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(curl_, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(curl_, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply_);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
}

CurlClient::~CurlClient() {
  curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

std::string CurlClient::Wrap(const Bytes& request) const { return SoapEnvelope(request); }

bool CurlClient::Exchange(const std::string& wrapped, Bytes* response) {
  reply_.clear();
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, wrapped.data());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(wrapped.size()));
  long status = 0;
  if (curl_easy_perform(curl_) != CURLE_OK || curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      status != 200) {
    return false;
  }
  return DecodeSoapResponse(reply_, response);
}

std::string RawClient::Wrap(const Bytes& request) const { return SoapEnvelope(request); }

bool RawClient::Exchange(const std::string& wrapped, Bytes* response) {
  return http_.Post(wrapped, &reply_) && DecodeSoapResponse(reply_, response);
}

SocketClient::SocketClient(const std::string& socketPath) : path_(socketPath) {}

std::string SocketClient::Wrap(const Bytes& request) const {
  Bytes escaped;
  if (transport::EscapeMessage(request.data(), request.size(), &escaped) != 0) Fail("escaping a request");
  const size_t body = sizeof transport::kLocalMethodName + escaped.size();  // the name's NUL included
  std::string frame(4 + body, '\0');
  base::StoreU32(reinterpret_cast<uint8_t*>(&frame[0]), static_cast<uint32_t>(body));
  std::memcpy(&frame[4], transport::kLocalMethodName, sizeof transport::kLocalMethodName);
  std::memcpy(&frame[4 + sizeof transport::kLocalMethodName], escaped.data(), escaped.size());
  return frame;
}

namespace {

std::atomic<size_t> gRefusedConnections{0};

// One connection, one frame each way. *refused is set when the provider
// closed the connection without reading the request: then the device never
// saw it, and the very same request may go again.
bool ExchangeOnce(const std::string& path, const std::string& wrapped, Bytes* reply, bool* refused) {
  *refused = false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Failed("socket path");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("socket");
  const char* step = nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    step = "connect";
  } else if (!transport::WriteExactly(fd, wrapped.data(), wrapped.size())) {
    step = "send";
  } else if (transport::ReadFrame(fd, reply, transport::FrameBounds{}) != kSuccess) {
    step = "reply";
  }
  const int error = errno;
  ::close(fd);
  if (step == nullptr) return true;
  // A connection reset before any reply: the provider turned the connection
  // away unread (the emulator does so while it already serves its maximum
  // of connections).
  *refused = (error == ECONNRESET || error == EPIPE) && reply->empty();
  if (*refused) return false;
  errno = error;
  return Failed(step);
}

}  // namespace

size_t RefusedLocalConnections() { return gRefusedConnections.load(); }

bool SocketClient::Exchange(const std::string& wrapped, Bytes* response) {
  Bytes reply;
  bool refused = false;
  int attempts = 0;
  while (!ExchangeOnce(path_, wrapped, &reply, &refused)) {
    if (!refused || ++attempts == 5) return refused ? Failed("reply, five times refused,") : false;
    gRefusedConnections.fetch_add(1);
    reply.clear();
  }
  if (reply.size() < 4 || base::LoadU32(reply.data()) != transport::kProviderOk) return Failed("provider status");
  platform::MallocBuffer decoded;
  uint32_t length = 0;
  if (transport::UnescapeMessage(reply.data() + 4, reply.size() - 4, &decoded, &length) != 0) return false;
  response->assign(decoded.get(), decoded.get() + length);
  return true;
}

}  // namespace kivo::bench
