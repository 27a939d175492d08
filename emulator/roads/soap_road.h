// One SOAP road of the emulator: gSOAP's own HTTP server on one TCP port,
// plain or over TLS, serving ExecuteStorageOperation at the service path
// and at any path ending in ".asmx". Keep-alive is on and every connection
// runs on a thread of its own, so many clients are served at once and a
// client's connection reuse is visible in the log (same connection id).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "roads/auth_schemes.h"
#include "roads/request_observer.h"

namespace kivo::roads {

constexpr char kServicePath[] = "/StorageService";
constexpr char kAsmxPath[] = "/StorageService.asmx";

struct TlsConfig {
  std::string certificate;  // PEM, the server certificate (chain allowed)
  std::string key;          // PEM key; empty: the key is in `certificate`
  std::string clientCa;     // trusted issuers of client certificates; empty: none asked for
  bool requireClientCertificate = false;
};

struct SoapRoadConfig {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  bool tls = false;
  TlsConfig tlsConfig;
  uint32_t authSchemes = kAuthDefault;
  std::string realm = "KivoDevice";
  std::string user;
  std::string password;
  NegotiateVerifier negotiate;
  uint32_t idleTimeoutSeconds = 120;  // keep-alive connections idle this long are closed
  // A request must arrive whole within this time of its first byte, however
  // steadily it trickles in; the connection is closed otherwise. 0: no limit.
  uint32_t requestDeadlineMs = 30000;
  size_t maxConnections = 1024;
  size_t maxConnectionsPerClient = 256;  // from one client address; 0: no limit
  uint64_t maxRequestBytes = 8u << 20;
};

class SoapRoad {
 public:
  static std::unique_ptr<SoapRoad> Start(const SoapRoadConfig& config, device::Device* device,
                                         RequestObserver observer, std::string* error);
  ~SoapRoad();
  SoapRoad(const SoapRoad&) = delete;
  SoapRoad& operator=(const SoapRoad&) = delete;

  // Stops accepting, ends every connection and joins every thread.
  // Idempotent.
  void Stop();
  uint16_t Port() const;
  // Subjects (one line, RFC 2253) of the client certificates that TLS
  // handshakes presented, oldest first.
  std::vector<std::string> ClientCertificateSubjects() const;

  struct State;

 private:
  explicit SoapRoad(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo::roads
