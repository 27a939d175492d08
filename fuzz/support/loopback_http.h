// A minimal HTTP/1.1 server on 127.0.0.1 (a free port) that answers every
// request with what it was told, for the SOAP response target and the seed
// generator: either a 200 whose body is the given bytes (Content-Length set,
// connection kept open, as a device answers) or the given bytes as the whole
// response, after which the connection is closed (so that a response whose
// framing is broken still ends). It reads each request whole (headers and a
// Content-Length body) and keeps the last one.
//
// One thread serves every connection; it runs until the process ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/result.h"
#include "transport/dispatcher.h"

namespace kivo::fuzz {

struct HttpRequest {
  std::string head;  // request line and header lines
  std::string body;
};

class LoopbackHttpServer {
 public:
  // The server of this process (started on first use).
  static LoopbackHttpServer& Get();

  // How the next requests are answered.
  void AnswerWithBody(const std::string& body);
  void AnswerRaw(const std::string& response);

  // Closes every connection from the server's side and returns once that is
  // done. A client that then drops its connection closes second, so the
  // TIME_WAIT of that connection is the server's (on its listening port)
  // rather than the client's (on a local port that no connection to any
  // destination may take for a minute where TIME_WAIT ports are not
  // recycled).
  void CloseConnections();

  std::string Url(const std::string& path = "/StorageService") const;
  uint16_t Port() const { return static_cast<uint16_t>(port_); }
  HttpRequest LastRequest() const;
  uint64_t RequestCount() const;

 private:
  LoopbackHttpServer();
  void Serve();
  std::string Reply(bool* close) const;

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex lock_;
  std::string answer_;
  bool raw_ = false;
  HttpRequest last_;
  uint64_t requests_ = 0;
  int wake_[2] = {-1, -1};  // a byte on it: close every connection
  std::condition_variable closed_;
  uint64_t closesAsked_ = 0;
  uint64_t closesDone_ = 0;
};

// Runs the library's remote road (SoapTransaction) for length bytes of
// message to url, as user "admin" with password "secret".
ResultCode PostThroughSoap(const std::string& url, const uint8_t* message, size_t length,
                           transport::TransactionOutcome* outcome, uint32_t* networkError);

}  // namespace kivo::fuzz
