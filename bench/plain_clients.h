// The baselines: what a client must do to carry a signed request message to
// the device and get its response back, written directly on libcurl, on a
// raw socket and on Unix sockets. The library's figures are put in relation
// to these, measured on the same emulator in the same run.
//
//   CurlClient    one libcurl handle (so one kept-alive connection), HTTP
//                 Digest, plain HTTP or HTTPS with the given CA bundle; posts
//                 the SOAP envelope the library's binding writes, with the
//                 library's header set, and decodes the Response element.
//   RawClient     the same bytes on one raw socket (raw_client.h): the floor.
//   SocketClient  the local channel: one connection per transaction, one
//                 request frame out, one reply frame in, as the protocol is.
//
// Wrap() builds what goes on the wire from a signed message; Exchange()
// carries it and decodes the reply. The measurements time both, with the
// signing before and the response's check after, as the library does them.
#pragma once

#include <memory>
#include <string>

#include <curl/curl.h>

#include "bench_support.h"
#include "raw_client.h"

namespace kivo::bench {

class PlainClient {
 public:
  virtual ~PlainClient() = default;
  virtual std::string Wrap(const Bytes& request) const = 0;
  // False when the exchange failed; *response holds the response message.
  virtual bool Exchange(const std::string& wrapped, Bytes* response) = 0;
};

class CurlClient : public PlainClient {
 public:
  // caFile: the bundle that verifies an HTTPS server; empty for HTTP.
  CurlClient(const std::string& url, const std::string& user, const std::string& password,
             const std::string& caFile);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  std::string Wrap(const Bytes& request) const override;
  bool Exchange(const std::string& wrapped, Bytes* response) override;

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string reply_;
};

class RawClient : public PlainClient {
 public:
  RawClient(const std::string& url, const std::string& user, const std::string& password, const std::string& caFile)
      : http_(url, user, password, caFile) {}
  std::string Wrap(const Bytes& request) const override;
  bool Exchange(const std::string& wrapped, Bytes* response) override;

 private:
  RawHttpClient http_;
  std::string reply_;
};

// Local exchanges that the provider turned away unread and that were sent
// again (process-wide; the report shows it next to the local figures).
size_t RefusedLocalConnections();

class SocketClient : public PlainClient {
 public:
  explicit SocketClient(const std::string& socketPath);
  std::string Wrap(const Bytes& request) const override;
  bool Exchange(const std::string& wrapped, Bytes* response) override;

 private:
  std::string path_;
};

}  // namespace kivo::bench
