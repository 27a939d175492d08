// The in-process emulator: one device behind every enabled road, started and
// stopped as a unit.
#include "emulator.h"

#include <csignal>
#include <cstdio>
#include <mutex>

#include "roads/kerberos_verifier.h"
#include "roads/local_road.h"
#include "roads/message_peek.h"
#include "roads/soap_road.h"

namespace kivo::emulator {

namespace {

// What a client sent (its request path, its scheme word) for the --verbose
// line: bytes outside printable ASCII as \xHH, so that a client can neither
// drive the terminal nor forge a line of the log.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// One line per request for --verbose: what came, how it was answered, how
// long it took. Content, credentials and digests never appear.
void PrintRequestLine(const roads::CompletedRequest& r, const std::string& name) {
  const std::string path = Printable(r.path);
  const std::string scheme = Printable(r.authScheme);
  char line[512];
  const int length = std::snprintf(line, sizeof(line),
                "kivo-device: %s%s%s conn=%llu%s%s%s%s %s req=%u resp=%u status=%u%s%s%s %.3fms%s%s\n",
                name.c_str(), name.empty() ? "" : " ", r.road.c_str(), static_cast<unsigned long long>(r.connectionId), path.empty() ? "" : " ",
                path.c_str(), scheme.empty() ? "" : " auth=", scheme.c_str(),
                r.commandCode != 0 ? roads::CommandName(r.commandCode) : "-", r.requestSize, r.responseSize,
                r.deviceStatus, r.httpStatus != 0 ? " http=" : "",
                r.httpStatus != 0 ? std::to_string(r.httpStatus).c_str() : "",
                r.providerStatus != 0 ? (" provider=" + std::to_string(r.providerStatus)).c_str() : "",
                static_cast<double>(r.elapsedMicros) / 1000.0, r.note.empty() ? "" : " ", r.note.c_str());
  // A long path is cut, the line still ends.
  if (length >= static_cast<int>(sizeof line)) line[sizeof line - 2] = '\n';
  std::fputs(line, stderr);
}

bool IsWildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

std::string UrlHost(const std::string& address) {
  if (IsWildcard(address)) return "127.0.0.1";
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

// The Kerberos acceptor of one road. Its principal names the road's port,
// which a road started on port 0 knows only once it listens; until the
// principal is set the acceptor takes no ticket at all. With --verbose a
// refusal says why (principal names and GSS-API texts, never key material):
// a keytab that does not fit the road is otherwise hard to tell from a
// client without a ticket.
class KerberosGate {
 public:
  KerberosGate(std::string keytab, bool verbose) : verbose_(verbose) { options_.keytab = std::move(keytab); }
  void SetServicePrincipal(const std::string& principal) {
    std::lock_guard<std::mutex> hold(lock_);
    options_.servicePrincipal = principal;
  }
  bool Verify(const std::string& token, std::string* reply) const {
    roads::KerberosAcceptorOptions options;
    {
      std::lock_guard<std::mutex> hold(lock_);
      options = options_;
    }
    roads::NegotiateOutcome outcome = roads::AcceptNegotiateToken(options, token);
    if (outcome.accepted) *reply = outcome.replyToken;
    else if (verbose_) std::fprintf(stderr, "kivo-device: Negotiate refused: %s\n", outcome.reason.c_str());
    return outcome.accepted;
  }

 private:
  const bool verbose_;
  mutable std::mutex lock_;
  roads::KerberosAcceptorOptions options_;  // guarded by lock_
};

}  // namespace

struct Emulator::Impl {
  EmulatorOptions options;
  std::unique_ptr<device::Device> device;
  std::unique_ptr<roads::SoapRoad> http;
  std::unique_ptr<roads::SoapRoad> https;
  std::unique_ptr<roads::LocalRoad> primary;
  std::unique_ptr<roads::LocalRoad> fallback;
  std::shared_ptr<KerberosGate> httpKerberos;
  std::shared_ptr<KerberosGate> httpsKerberos;
  bool stopped = false;

  roads::SoapRoadConfig SoapConfig(bool tls) {
    roads::SoapRoadConfig c;
    c.address = options.listenAddress;
    c.port = tls ? options.httpsPort : options.httpPort;
    c.tls = tls;
    c.tlsConfig.certificate = options.serverCertificate;
    c.tlsConfig.key = options.serverKey;
    c.tlsConfig.clientCa = options.clientCa;
    c.tlsConfig.requireClientCertificate = options.requireClientCertificate;
    c.authSchemes = options.authSchemes;
    c.realm = options.realm;
    c.user = options.user;
    c.password = options.password;
    c.negotiate = options.negotiate;
    c.maxConnectionsPerClient = options.maxConnectionsPerClient;
    c.requestDeadlineMs = options.requestDeadlineMs;
    if (!c.negotiate && !options.keytab.empty()) {
      auto gate = std::make_shared<KerberosGate>(options.keytab, options.verbose);
      (tls ? httpsKerberos : httpKerberos) = gate;
      c.negotiate = [gate](const std::string& token, std::string* reply) { return gate->Verify(token, reply); };
    }
    return c;
  }

  // Once the road listens: its principal, any host for a wildcard address.
  void OpenKerberosGate(bool tls, uint16_t port) {
    const std::shared_ptr<KerberosGate>& gate = tls ? httpsKerberos : httpKerberos;
    if (!gate) return;
    const std::string host = IsWildcard(options.listenAddress) ? "*" : UrlHost(options.listenAddress);
    gate->SetServicePrincipal("HTTP/" + host + ":" + std::to_string(port));
  }

  roads::RequestObserver Observer() const {
    roads::RequestObserver outer = options.observer;
    bool verbose = options.verbose;
    if (!verbose) return outer;
    return [outer, name = options.verboseName](const roads::CompletedRequest& r) {
      PrintRequestLine(r, name);
      if (outer) outer(r);
    };
  }

  void StopRoads() {
    if (stopped) return;
    stopped = true;
    // Every road shares the device; stop them all before anything goes.
    if (http) http->Stop();
    if (https) https->Stop();
    if (primary) primary->Stop();
    if (fallback) fallback->Stop();
  }
};

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Emulator::~Emulator() { Stop(); }

std::unique_ptr<Emulator> Emulator::Start(const EmulatorOptions& options, std::unique_ptr<device::Device> device,
                                          std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  if (device == nullptr) {
    *error = "no device";
    return nullptr;
  }
  if (!options.enableHttp && !options.enableHttps && options.providerDir.empty()) {
    *error = "no road enabled: enable HTTP or HTTPS or give a provider directory";
    return nullptr;
  }
  if (!options.providerDir.empty() && !options.servePrimary && !options.serveFallback) {
    *error = "a provider directory needs primary.sock or fallback.sock (or both) to serve";
    return nullptr;
  }
  // TLS writes go through OpenSSL's socket calls, which can raise SIGPIPE
  // when a client hangs up mid-answer; a server must survive that.
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->device = std::move(device);
  std::unique_ptr<Emulator> emulator(new Emulator(std::move(impl)));
  Impl& m = *emulator->impl_;
  roads::RequestObserver observer = m.Observer();
  if (options.enableHttp) {
    m.http = roads::SoapRoad::Start(m.SoapConfig(false), m.device.get(), observer, error);
    if (!m.http) return nullptr;
    m.OpenKerberosGate(false, m.http->Port());
  }
  if (options.enableHttps) {
    m.https = roads::SoapRoad::Start(m.SoapConfig(true), m.device.get(), observer, error);
    if (!m.https) return nullptr;
    m.OpenKerberosGate(true, m.https->Port());
  }
  if (!options.providerDir.empty()) {
    roads::LocalRoadConfig local;
    local.directory = options.providerDir;
    local.maxConnectionsPerClient = options.maxConnectionsPerClient;
    local.requestDeadlineMs = options.requestDeadlineMs;
    if (options.servePrimary) {
      local.fallback = false;
      m.primary = roads::LocalRoad::Start(local, m.device.get(), observer, error);
      if (!m.primary) return nullptr;
    }
    if (options.serveFallback) {
      local.fallback = true;
      m.fallback = roads::LocalRoad::Start(local, m.device.get(), observer, error);
      if (!m.fallback) return nullptr;
    }
  }
  return emulator;
}

void Emulator::Stop() { impl_->StopRoads(); }

uint16_t Emulator::HttpPort() const { return impl_->http ? impl_->http->Port() : 0; }
uint16_t Emulator::HttpsPort() const { return impl_->https ? impl_->https->Port() : 0; }

std::string Emulator::UrlFor(const std::string& path, bool https) const {
  uint16_t port = https ? HttpsPort() : HttpPort();
  if (port == 0) return "";
  return std::string(https ? "https://" : "http://") + UrlHost(impl_->options.listenAddress) + ":" +
         std::to_string(port) + path;
}

std::string Emulator::HttpUrl() const { return UrlFor(kServicePath, false); }
std::string Emulator::HttpsUrl() const { return UrlFor(kServicePath, true); }
std::string Emulator::AsmxUrl(bool https) const { return UrlFor(kAsmxPath, https); }

std::string Emulator::ServicePrincipal(bool https) const {
  uint16_t port = https ? HttpsPort() : HttpPort();
  if (port == 0) return "";
  return "HTTP/" + UrlHost(impl_->options.listenAddress) + ":" + std::to_string(port);
}

std::string Emulator::PrimarySocketPath() const { return impl_->primary ? impl_->primary->SocketPath() : ""; }
std::string Emulator::FallbackSocketPath() const { return impl_->fallback ? impl_->fallback->SocketPath() : ""; }

std::vector<std::string> Emulator::ClientCertificateSubjects() const {
  return impl_->https ? impl_->https->ClientCertificateSubjects() : std::vector<std::string>{};
}

device::Device& Emulator::device() { return *impl_->device; }
const EmulatorOptions& Emulator::options() const { return impl_->options; }

}  // namespace kivo::emulator
