// The SOAP road's server: gSOAP's listening context, its accept loop and one
// thread per connection, each with its own copy of the context.
#include "roads/soap_road.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KivoSoapServerH.h"

#include "roads/soap_internal.h"

namespace kivo::roads {

namespace {

// The service's namespaces; the patterns also accept the SOAP 1.2 envelope
// and any dated schema namespaces on input.
const struct Namespace kServerNamespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"storage1", "http://kivo.example/platform/client/Storage/2004/01", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

std::string SoapErrorText(struct soap* soap, const std::string& what) {
  std::string text = what;
  if (soap->errnum != 0) {
    text += ": ";
    text += std::strerror(soap->errnum);
  } else if (const char* reason = soap_fault_string(soap)) {
    text += ": ";
    text += reason;
  }
  return text;
}

// The socket hooks of every connection: a request's deadline runs from its
// first byte until its answer starts. While it runs, each receive waits no
// longer than what is left of it (the idle timeout otherwise), so a client
// that sends a byte now and then cannot hold its connection, and the thread
// serving it, for longer.
size_t ReceiveBeforeDeadline(struct soap* soap, char* buffer, size_t length) {
  SoapConnection* connection = ConnectionOf(soap);
  const SoapRoadContext* road = connection != nullptr ? connection->road : nullptr;
  if (road == nullptr) return 0;
  const SoapRoadConfig& config = road->config;
  soap->recv_timeout = static_cast<int>(config.idleTimeoutSeconds);
  if (connection->requestUnderway) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(connection->requestDeadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      connection->deadlinePassed = true;
      soap->keep_alive = 0;
      return 0;  // end of stream: the runtime gives the request up and closes
    }
    // Negative: microseconds; rounded up to whole milliseconds, so that a
    // runtime that waits in milliseconds does not give up before the deadline.
    if (config.idleTimeoutSeconds == 0 || left < std::chrono::seconds(config.idleTimeoutSeconds)) {
      soap->recv_timeout =
          left < std::chrono::seconds(1000)
              ? -static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count() * 1000)
              : static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
    }
  }
  const size_t received = road->baseReceive(soap, buffer, length);
  if (received == 0 && connection->requestUnderway && std::chrono::steady_clock::now() >= connection->requestDeadline)
    connection->deadlinePassed = true;  // the wait above ran out at the deadline
  if (received > 0 && !connection->requestUnderway && config.requestDeadlineMs != 0) {
    connection->requestUnderway = true;
    connection->requestDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.requestDeadlineMs);
  }
  return received;
}

int SendEndingRequest(struct soap* soap, const char* data, size_t length) {
  SoapConnection* connection = ConnectionOf(soap);
  if (connection == nullptr || connection->road == nullptr) return SOAP_EOF;
  connection->requestUnderway = false;
  return connection->road->baseSend(soap, data, length);
}

}  // namespace

struct SoapRoad::State {
  SoapRoadContext context;
  struct soap* master = nullptr;
  ConnectionSet connections;
  std::thread acceptThread;
  uint16_t port = 0;
  bool stopped = false;

  explicit State(const SoapRoadConfig& config) : connections(config.maxConnections, config.maxConnectionsPerClient) {}
  void AcceptLoop();
  void ReportRefusal(Admission why, const std::string& client);
  void ServeConnection(struct soap* copy, ConnectionSet::Connection& connection);
};

SoapRoad::SoapRoad(std::unique_ptr<State> state) : state_(std::move(state)) {}

SoapRoad::~SoapRoad() { Stop(); }

std::unique_ptr<SoapRoad> SoapRoad::Start(const SoapRoadConfig& config, device::Device* device,
                                          RequestObserver observer, std::string* error) {
  auto state = std::make_unique<State>(config);
  SoapRoadContext& context = state->context;
  context.config = config;
  context.device = device;
  context.road = config.tls ? device::Road::kHttps : device::Road::kHttp;
  context.roadName = config.tls ? "https" : "http";
  context.observer = std::move(observer);
  std::unique_ptr<SoapRoad> road(new SoapRoad(std::move(state)));
  State& s = *road->state_;
  if (!context.stop.ok()) {
    *error = "cannot create a pipe for the " + context.roadName + " road";
    return nullptr;
  }

  s.master = soap_new1(SOAP_IO_KEEPALIVE);
  if (s.master == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  struct soap* master = s.master;
  soap_set_namespaces(master, kServerNamespaces);
  master->bind_flags = SO_REUSEADDR;
  master->socket_flags = MSG_NOSIGNAL;  // a client gone mid-answer must not kill the process
  master->accept_timeout = 1;
  master->recv_timeout = static_cast<int>(config.idleTimeoutSeconds);
  master->send_timeout = 30;
  master->max_keep_alive = 1000;
  master->recv_maxlength = config.maxRequestBytes;
  master->fserveloop = ServeLoopHook;
  if (!InstallHttpHooks(master)) {
    *error = "cannot register the HTTP digest plug-in";
    return nullptr;
  }
  if (config.tls && !ConfigureServerTls(master, config.tlsConfig, error)) return nullptr;
  context.baseReceive = master->frecv;
  context.baseSend = master->fsend;
  master->frecv = ReceiveBeforeDeadline;
  master->fsend = SendEndingRequest;

  if (!soap_valid_socket(soap_bind(master, config.address.c_str(), config.port, 64))) {
    *error = SoapErrorText(master, "cannot listen on " + config.address + ":" + std::to_string(config.port));
    return nullptr;
  }
  sockaddr_storage bound;
  socklen_t boundLength = sizeof(bound);
  if (::getsockname(master->master, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
    if (bound.ss_family == AF_INET)
      s.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    else if (bound.ss_family == AF_INET6)
      s.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  s.acceptThread = std::thread([&s]() { s.AcceptLoop(); });
  return road;
}

void SoapRoad::Stop() {
  State& s = *state_;
  if (s.stopped) return;
  s.stopped = true;
  s.context.stop.Notify();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  s.connections.StopAll();
  if (s.master != nullptr) {
    soap_destroy(s.master);
    soap_end(s.master);
    soap_free(s.master);
    s.master = nullptr;
  }
}

uint16_t SoapRoad::Port() const { return state_->port; }

std::vector<std::string> SoapRoad::ClientCertificateSubjects() const {
  std::lock_guard<std::mutex> lock(state_->context.subjectsLock);
  return state_->context.clientSubjects;
}

void SoapRoad::State::AcceptLoop() {
  while (context.stop.WaitReadable(master->master)) {
    SOAP_SOCKET socket = soap_accept(master);
    if (!soap_valid_socket(socket)) {
      // A timeout (errnum 0) just loops; a real failure (out of
      // descriptors) backs off instead of spinning.
      if (master->errnum != 0) context.stop.SleepFor(10);
      continue;
    }
    connections.Reap();
    struct soap* copy = soap_copy(master);
    master->socket = SOAP_INVALID_SOCKET;  // the copy owns it now
    if (copy == nullptr) {
      ::close(socket);
      continue;
    }
    copy->socket = socket;
    const std::string client = ClientOf(socket);
    Admission admitted = connections.Launch(
        socket, client, [this, copy](ConnectionSet::Connection& connection) { ServeConnection(copy, connection); });
    if (admitted != Admission::kStarted) {
      // Reported before the close, so that a client that sees the close
      // finds the report made.
      if (admitted != Admission::kStopping) ReportRefusal(admitted, client);
      soap_force_closesock(copy);
      soap_free(copy);
    }
  }
}

void SoapRoad::State::ReportRefusal(Admission why, const std::string& client) {
  if (!context.observer) return;
  CompletedRequest report;
  report.road = context.roadName;
  report.note = connections.RefusalNote(why, client);
  context.observer(report);
}

void SoapRoad::State::ServeConnection(struct soap* copy, ConnectionSet::Connection& connection) {
  SoapConnection state;
  state.road = &context;
  state.id = connection.id();
  state.started = std::chrono::steady_clock::now();
  copy->user = &state;
  bool ready = true;
  if (context.config.tls) {
    if (soap_ssl_accept(copy) != SOAP_OK) {
      ready = false;
      CompletedRequest report;
      report.road = context.roadName;
      report.connectionId = state.id;
      report.note = "TLS handshake failed";
      FinishReport(state, &report);
    } else {
      std::string subject = PeerCertificateSubject(copy);
      if (!subject.empty()) {
        std::lock_guard<std::mutex> lock(context.subjectsLock);
        context.clientSubjects.push_back(subject);
      }
    }
  }
  if (ready) KivoSoapServer::soap_serve(copy);
  if (state.deadlinePassed) {
    CompletedRequest report;
    report.road = context.roadName;
    report.connectionId = state.id;
    report.note = "request not received within its deadline of " + std::to_string(context.config.requestDeadlineMs) +
                  " ms; connection closed";
    FinishReport(state, &report);
  }
  soap_destroy(copy);
  soap_end(copy);
  connection.ReleaseSocket();
  soap_force_closesock(copy);
  copy->user = nullptr;
  soap_free(copy);
}

}  // namespace kivo::roads
