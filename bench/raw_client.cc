// The raw-socket HTTP(S) client of the floor.
#include "raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hash.h"
#include "soap_envelope.h"

namespace kivo::bench {

namespace {

bool Refuse(const char* what) {
  std::fprintf(stderr, "kivo_bench: raw client: %s\n", what);
  return false;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// MD5 with its state on the stack, as the library's Digest code computes it:
// the floor does the same work in the same way.
std::string Md5Hex(const std::string& text) {
  platform::Hash md5(platform::HashAlgorithm::kMd5);
  uint8_t digest[platform::kMaxHashSize];
  if (!md5.Update(text.data(), text.size()) || !md5.Final(digest)) Fail("MD5 failed");
  return Hex(digest, md5.size());
}

// The value of name="value" or name=value in a challenge; empty when absent.
std::string ChallengeField(const std::string& challenge, const char* name) {
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = challenge.find(key, at)) != std::string::npos) {
    if (at == 0 || challenge[at - 1] == ' ' || challenge[at - 1] == ',') break;
    at += key.size();
  }
  if (at == std::string::npos) return std::string();
  size_t start = at + key.size();
  if (start < challenge.size() && challenge[start] == '"') {
    const size_t end = challenge.find('"', start + 1);
    return end == std::string::npos ? std::string() : challenge.substr(start + 1, end - start - 1);
  }
  const size_t end = challenge.find_first_of(", \r", start);
  return challenge.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return line.size() >= n && strncasecmp(line.data(), prefix, n) == 0;
}

}  // namespace

RawHttpClient::RawHttpClient(const std::string& url, const std::string& user, const std::string& password,
                             const std::string& caFile)
    : user_(user), password_(password) {
  // http(s)://HOST:PORT/PATH, as the emulator's URLs are.
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) Fail("raw client: URL without a scheme: " + url);
  tls_ = url.compare(0, scheme, "https") == 0;
  const size_t hostStart = scheme + 3;
  const size_t pathStart = url.find('/', hostStart);
  const std::string authority = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos
                                                                                      : pathStart - hostStart);
  path_ = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  const size_t colon = authority.rfind(':');
  host_ = authority.substr(0, colon);
  port_ = colon == std::string::npos ? (tls_ ? 443 : 80) : std::atoi(authority.c_str() + colon + 1);
  hostHeader_ = authority;
  if (tls_) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) {
      Fail("raw client: cannot load the CA " + caFile);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx_), host_.c_str());
  }
  // Each cnonce is fresh: taken from a generator seeded once, so that no
  // exchange waits on the process-wide random source.
  uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) Fail("raw client: RAND_bytes");
  random_.seed(seed);
}

RawHttpClient::~RawHttpClient() {
  Disconnect();
  SSL_CTX_free(ctx_);
  if (!ha1_.empty()) OPENSSL_cleanse(&ha1_[0], ha1_.size());
}

bool RawHttpClient::Connect() {
  Disconnect();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, host_.c_str(), &address.sin_addr) != 1) return Refuse("the host is not an IPv4 address");
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Refuse("socket");
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as libcurl does
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Disconnect();
    return Refuse(std::strerror(errno));
  }
  if (tls_) {
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      Disconnect();
      return Refuse("TLS handshake");
    }
  }
  ++connections_;
  return true;
}

void RawHttpClient::Disconnect() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  closeAfter_ = false;
}

bool RawHttpClient::SendAll(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = 0;
    if (tls_) {
      n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
    } else {
      n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool RawHttpClient::Fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = 0;
    if (tls_) {
      n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
    } else {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::string RawHttpClient::Authorization() {
  if (nonce_.empty()) return std::string();
  ++nonceCount_;
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", nonceCount_);
  unsigned char random[12];
  for (size_t i = 0; i < sizeof random; i += 4) {
    const uint32_t word = static_cast<uint32_t>(random_());
    std::memcpy(random + i, &word, 4);
  }
  const std::string cnonce = Hex(random, sizeof random);
  const std::string ha2 = Md5Hex("POST:" + path_);
  const std::string response = Md5Hex(ha1_ + ":" + nonce_ + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  // The fields in the order the library writes them.
  return "Authorization: Digest username=\"" + user_ + "\", realm=\"" + realm_ + "\", nonce=\"" + nonce_ +
         "\", uri=\"" + path_ + "\", algorithm=MD5, response=\"" + response + "\", opaque=\"" + opaque_ +
         "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\"\r\n";
}

bool RawHttpClient::Exchange(const std::string& body, int* status, std::string* reply, bool* sawNothing) {
  *sawNothing = false;
  // The request line and headers of the library, in its order.
  request_.clear();
  request_ += "POST " + path_ + " HTTP/1.1\r\nHost: " + hostHeader_ +
              "\r\nAccept: */*\r\nUser-Agent: gSOAP/2.8\r\nContent-Type: text/xml; charset=utf-8\r\n"
              "Connection: keep-alive\r\nAccept-Encoding: gzip,deflate\r\n";
  request_ += kSoapActionHeader;
  request_ += "\r\n";
  request_ += Authorization();
  request_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request_ += body;
  if (!SendAll(request_)) {
    *sawNothing = true;
    return false;
  }
  size_t headerEnd = std::string::npos;
  while ((headerEnd = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) {
      *sawNothing = in_.empty();
      return false;
    }
  }
  // Status line, then the headers that matter here.
  if (in_.compare(0, 9, "HTTP/1.1 ") != 0) return Refuse("not an HTTP/1.1 reply");
  *status = std::atoi(in_.c_str() + 9);
  size_t contentLength = std::string::npos;
  size_t lineStart = in_.find("\r\n") + 2;
  while (lineStart < headerEnd) {
    const size_t lineEnd = in_.find("\r\n", lineStart);
    const std::string line = in_.substr(lineStart, lineEnd - lineStart);
    if (StartsWithNoCase(line, "Content-Length:")) {
      contentLength = std::strtoul(line.c_str() + 15, nullptr, 10);
    } else if (StartsWithNoCase(line, "Connection:")) {
      closeAfter_ = line.find("close") != std::string::npos;
    } else if (StartsWithNoCase(line, "WWW-Authenticate:")) {
      wwwAuthenticate_ = line.substr(17);
    } else if (StartsWithNoCase(line, "Transfer-Encoding:")) {
      return Refuse("a chunked reply");
    }
    lineStart = lineEnd + 2;
  }
  if (contentLength == std::string::npos) return Refuse("a reply without Content-Length");
  const size_t bodyStart = headerEnd + 4;
  while (in_.size() < bodyStart + contentLength) {
    if (!Fill()) return Refuse("the reply ended early");
  }
  reply->assign(in_, bodyStart, contentLength);
  in_.erase(0, bodyStart + contentLength);
  return true;
}

bool RawHttpClient::Post(const std::string& body, std::string* reply) {
  bool answered401 = false;
  bool reconnected = false;
  for (;;) {
    if (fd_ < 0 && !Connect()) return false;
    int status = 0;
    bool sawNothing = false;
    if (!Exchange(body, &status, reply, &sawNothing)) {
      // A kept-alive connection the server ended between requests: the
      // request was not seen, so it goes again on a new one.
      Disconnect();
      if (sawNothing && !reconnected) {
        reconnected = true;
        continue;
      }
      return Refuse("the exchange failed");
    }
    if (closeAfter_) Disconnect();
    if (status == 401 && !answered401) {
      answered401 = true;
      ++challenges_;
      const size_t digest = wwwAuthenticate_.find("Digest ");
      if (digest == std::string::npos) return Refuse("a 401 without a Digest challenge");
      const std::string challenge = wwwAuthenticate_.substr(digest + 7);
      realm_ = ChallengeField(challenge, "realm");
      nonce_ = ChallengeField(challenge, "nonce");
      opaque_ = ChallengeField(challenge, "opaque");
      nonceCount_ = 0;
      ha1_ = Md5Hex(user_ + ":" + realm_ + ":" + password_);
      continue;
    }
    if (status != 200) {
      std::fprintf(stderr, "kivo_bench: raw client: HTTP %d\n", status);
      return false;
    }
    return true;
  }
}

}  // namespace kivo::bench
