// The floor of the HTTP(S) roads: the least a client can do to post a SOAP
// envelope to the device and read the reply, written on a bare socket (and
// OpenSSL for HTTPS). One kept-alive connection, the very request line and
// header set the library sends, HTTP Digest (MD5, qop=auth) answered by hand
// with the nonce kept and its count raised per request, as the library's
// libcurl does. No proxy, no redirect, no other scheme: whatever the library
// does beyond this is its own cost.
//
// Only what the emulator answers is understood: replies with Content-Length
// (a chunked one fails the exchange); "Connection: close" or a connection
// the server ended before a reply opens a new one.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "bench_support.h"

namespace kivo::bench {

class RawHttpClient {
 public:
  // url: http://HOST:PORT/PATH or https://...; caFile verifies an HTTPS
  // server (its certificate must name HOST).
  RawHttpClient(const std::string& url, const std::string& user, const std::string& password,
                const std::string& caFile);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Posts body and puts the reply's body into *reply; false, with the reason
  // on stderr, when no 200 came back. A 401 is answered once per call.
  bool Post(const std::string& body, std::string* reply);

  size_t connections() const { return connections_; }
  size_t challenges() const { return challenges_; }

 private:
  bool Connect();
  void Disconnect();
  bool SendAll(const std::string& bytes);
  // Reads more bytes into in_; false at the end of the stream or on error.
  bool Fill();
  // One request out, one reply in; *status and *reply from it. *sawNothing:
  // the connection ended before any byte of a reply came.
  bool Exchange(const std::string& body, int* status, std::string* reply, bool* sawNothing);
  std::string Authorization();

  std::string host_, path_, hostHeader_, user_, password_;
  int port_ = 0;
  bool tls_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string in_;       // received, not yet consumed
  std::string request_;  // reused between requests
  // The Digest challenge in force.
  std::string realm_, nonce_, opaque_, ha1_;
  uint32_t nonceCount_ = 0;
  std::string wwwAuthenticate_;  // of the last 401
  bool closeAfter_ = false;      // the last reply said "Connection: close"
  size_t connections_ = 0, challenges_ = 0;
  std::mt19937_64 random_;  // the cnonces
};

}  // namespace kivo::bench
