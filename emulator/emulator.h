// The device emulator in one object: the device core behind every road the
// real device offers (SOAP over HTTP and HTTPS, the local channel's Unix
// sockets), started on loopback in the test's own process. Library tests
// start one per test (ports 0, a temporary provider directory), point the
// library at HttpUrl() or at the provider directory, and look at
// device().Log() and device().Faults() to see and steer what happened.
//
//   EmulatorOptions options;
//   options.user = "admin";
//   options.password = "P@ssw0rd";
//   std::string error;
//   auto emulator = Emulator::Start(options, &error);   // null on failure
//   ... KIVOLIB_RegisterApplicationEx(..., emulator->HttpUrl().c_str(), ...)
//   emulator->device().Faults().Add({FaultKind::kHttpStatus, 500});
//
// Stop() (also run by the destructor) closes every listening socket, ends
// every open connection and joins every thread before it returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "roads/auth_schemes.h"
#include "roads/request_observer.h"
#include "roads/soap_road.h"

namespace kivo::emulator {

struct EmulatorOptions {
  device::DeviceConfig device;

  // The one account of the HTTP roads. The password comes from the caller
  // (tests, or the program's password file / environment), never from a
  // built-in value.
  std::string user = "admin";
  std::string password;

  // Roads over TCP. Tests keep the default loopback address; port 0 picks a
  // free port (read it back with HttpPort()/HttpsPort()).
  std::string listenAddress = "127.0.0.1";
  bool enableHttp = true;
  uint16_t httpPort = 0;
  bool enableHttps = false;
  uint16_t httpsPort = 0;
  std::string serverCertificate;  // PEM file (chain allowed), needed for HTTPS
  std::string serverKey;          // PEM file with the unencrypted key; empty: in serverCertificate
  std::string clientCa;           // PEM bundle that client certificates must chain to
  bool requireClientCertificate = false;  // needs clientCa; handshake fails without a trusted one

  // Schemes offered in a 401 challenge (roads::AuthScheme bits, kAuthNone:
  // no authentication required).
  uint32_t authSchemes = roads::kAuthDefault;
  std::string realm = "KivoDevice";
  roads::NegotiateVerifier negotiate;  // accepts Negotiate answers when set
  // Without `negotiate`: a keytab (file name, or "TYPE:residual" as
  // KRB5_KTNAME takes it) whose service keys check Negotiate answers with
  // Kerberos. Each HTTP road then accepts only tickets for its own
  // principal, ServicePrincipal(): the port is part of it, and a road on a
  // wildcard address takes any host name. Empty: no Kerberos.
  std::string keytab;

  // Local channel: sockets in this directory; empty serves no local channel.
  std::string providerDir;
  bool servePrimary = true;    // primary.sock
  bool serveFallback = false;  // fallback.sock

  // Every road: connections one client may hold open at once (a client is
  // an address on HTTP and HTTPS, a process on the local channel; more are
  // closed at once and reported), and the time a request has to arrive
  // whole, from its first byte (on the local channel from the connection).
  // 0: no limit.
  size_t maxConnectionsPerClient = 256;
  uint32_t requestDeadlineMs = 30000;

  // One line per request on stderr (road, command, sizes, statuses, time).
  bool verbose = false;
  // Put before the road in those lines ("device 7"), so that the lines of
  // many emulators in one process tell their devices apart; empty: none.
  std::string verboseName;
  // Called once per finished request on the road's thread; must be
  // thread-safe and quick.
  roads::RequestObserver observer;
};

class Emulator {
 public:
  // Opens the device (Device::Open with options.device) and starts every
  // enabled road. Null with *error set when anything fails; nothing is left
  // running then. Sets SIGPIPE to ignored when it is at its default: a
  // client that hangs up during a TLS answer must not end the process.
  static std::unique_ptr<Emulator> Start(const EmulatorOptions& options, std::string* error);
  // The same with a device the caller made (a test double, or one opened
  // beforehand); the emulator takes it over.
  static std::unique_ptr<Emulator> Start(const EmulatorOptions& options, std::unique_ptr<device::Device> device,
                                         std::string* error);

  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Stops every road and joins its threads; idempotent. The device stays
  // readable (Log(), Config()) until the Emulator is destroyed.
  void Stop();

  uint16_t HttpPort() const;   // 0 when HTTP is not served
  uint16_t HttpsPort() const;  // 0 when HTTPS is not served

  // "http://127.0.0.1:<port>/StorageService" and its https twin (the host
  // is the listen address, 127.0.0.1 for a wildcard); empty when the road
  // is not served.
  std::string HttpUrl() const;
  std::string HttpsUrl() const;
  // The service under a path ending in ".asmx" ("/StorageService.asmx"),
  // where Basic authentication is accepted.
  std::string AsmxUrl(bool https = false) const;
  // Any path on one of the roads, e.g. UrlFor("/Other.asmx", true).
  std::string UrlFor(const std::string& path, bool https = false) const;

  // "HTTP/127.0.0.1:<port>", the service principal a client of HttpUrl()
  // (or HttpsUrl()) asks its Kerberos tickets for; empty when the road is
  // not served.
  std::string ServicePrincipal(bool https = false) const;

  // Full paths of the local sockets; empty when not served.
  std::string PrimarySocketPath() const;
  std::string FallbackSocketPath() const;

  // Subjects (RFC 2253) of the client certificates that HTTPS handshakes
  // presented, oldest first: shows which certificate a client chose.
  std::vector<std::string> ClientCertificateSubjects() const;

  device::Device& device();
  const EmulatorOptions& options() const;

  struct Impl;

 private:
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The service path and the .asmx path of the SOAP roads.
using roads::kAsmxPath;
using roads::kServicePath;

}  // namespace kivo::emulator
