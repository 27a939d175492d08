// The in-process emulator: one device behind every enabled road, started and
// stopped as a unit.
#include "emulator.h"

#include <csignal>
#include <cstdio>

#include "roads/local_road.h"
#include "roads/message_peek.h"
#include "roads/soap_road.h"

namespace kivo::emulator {

namespace {

// One line per request for --verbose: what came, how it was answered, how
// long it took. Content, credentials and digests never appear.
void PrintRequestLine(const roads::CompletedRequest& r) {
  char line[512];
  std::snprintf(line, sizeof(line),
                "kivo-device: %s conn=%llu%s%s%s%s %s req=%u resp=%u status=%u%s%s%s %.3fms%s%s\n",
                r.road.c_str(), static_cast<unsigned long long>(r.connectionId), r.path.empty() ? "" : " ",
                r.path.c_str(), r.authScheme.empty() ? "" : " auth=", r.authScheme.c_str(),
                r.commandCode != 0 ? roads::CommandName(r.commandCode) : "-", r.requestSize, r.responseSize,
                r.deviceStatus, r.httpStatus != 0 ? " http=" : "",
                r.httpStatus != 0 ? std::to_string(r.httpStatus).c_str() : "",
                r.providerStatus != 0 ? (" provider=" + std::to_string(r.providerStatus)).c_str() : "",
                static_cast<double>(r.elapsedMicros) / 1000.0, r.note.empty() ? "" : " ", r.note.c_str());
  std::fputs(line, stderr);
}

std::string UrlHost(const std::string& address) {
  if (address.empty() || address == "0.0.0.0" || address == "::") return "127.0.0.1";
  if (address.find(':') != std::string::npos) return "[" + address + "]";
  return address;
}

}  // namespace

struct Emulator::Impl {
  EmulatorOptions options;
  std::unique_ptr<device::Device> device;
  std::unique_ptr<roads::SoapRoad> http;
  std::unique_ptr<roads::SoapRoad> https;
  std::unique_ptr<roads::LocalRoad> primary;
  std::unique_ptr<roads::LocalRoad> fallback;
  bool stopped = false;

  roads::SoapRoadConfig SoapConfig(bool tls) const {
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
    return c;
  }

  roads::RequestObserver Observer() const {
    roads::RequestObserver outer = options.observer;
    bool verbose = options.verbose;
    if (!verbose) return outer;
    return [outer](const roads::CompletedRequest& r) {
      PrintRequestLine(r);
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
  }
  if (options.enableHttps) {
    m.https = roads::SoapRoad::Start(m.SoapConfig(true), m.device.get(), observer, error);
    if (!m.https) return nullptr;
  }
  if (!options.providerDir.empty()) {
    roads::LocalRoadConfig local;
    local.directory = options.providerDir;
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

std::string Emulator::PrimarySocketPath() const { return impl_->primary ? impl_->primary->SocketPath() : ""; }
std::string Emulator::FallbackSocketPath() const { return impl_->fallback ? impl_->fallback->SocketPath() : ""; }

std::vector<std::string> Emulator::ClientCertificateSubjects() const {
  return impl_->https ? impl_->https->ClientCertificateSubjects() : std::vector<std::string>{};
}

device::Device& Emulator::device() { return *impl_->device; }
const EmulatorOptions& Emulator::options() const { return impl_->options; }

}  // namespace kivo::emulator
