// A scripted HTTP/1.1 server on 127.0.0.1 (port 0) for the faults a real
// device cannot be made to produce: a body that never ends, a response cut
// midway, malformed envelopes, arbitrary challenges. Each request is read
// whole (headers and Content-Length body) and recorded; the script decides the
// raw bytes of the answer. Connections are kept open between requests unless
// the script closes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;  // the request as it arrived: head, blank line and body
  uint64_t connection = 0;  // 1, 2, ... in order of acceptance
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  std::string bytes;         // sent as they stand
  bool close = false;        // close the connection after sending
  bool hang = false;         // send nothing and keep the connection open
  size_t endlessChunk = 0;   // after bytes, keep sending this many 'A's per write until the peer goes
};

class ScriptedServer {
 public:
  using Script = std::function<ScriptedReply(const ScriptedRequest&, size_t index)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();

  std::string Url(const std::string& path = "/StorageService") const;
  int port() const { return port_; }
  std::vector<ScriptedRequest> Requests() const;
  uint64_t Connections() const { return connections_.load(); }
  // Connections the server has ended, each one acknowledged by the client's
  // side first.
  uint64_t Closed() const { return closed_.load(); }

  // Helpers for scripts.
  static ScriptedReply Http(int status, const std::string& body, const std::string& extraHeaders = "");
  static std::string Envelope(const std::string& bodyXml, bool soap12 = false);
  static std::string ResponseEnvelope(uint32_t status, const std::string& base64, bool soap12 = false);

 private:
  void AcceptLoop();
  void Serve(int fd, uint64_t id);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> closed_{0};
  std::thread acceptor_;
  mutable std::mutex lock_;
  std::vector<ScriptedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
};

}  // namespace kivo::testing
