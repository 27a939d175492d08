// Private to the SOAP roads: what the gSOAP hooks, the service operation
// and the server share. Every accepted connection gets its own gSOAP
// context (a copy of the road's listening context) whose `user` pointer
// names its SoapConnection; the road's settings behind it are read-only
// while the road serves.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "stdsoap2.h"

#include "device/device.h"
#include "roads/request_observer.h"
#include "roads/server_threads.h"
#include "roads/soap_road.h"

namespace kivo::roads {

struct SoapRoadContext {
  SoapRoadConfig config;
  device::Device* device = nullptr;
  device::Road road = device::Road::kHttp;
  std::string roadName;  // "http" or "https"
  RequestObserver observer;
  StopSignal stop;
  // The runtime's own socket I/O, which the request-deadline hooks wrap.
  size_t (*baseReceive)(struct soap*, char*, size_t) = nullptr;
  int (*baseSend)(struct soap*, const char*, size_t) = nullptr;

  mutable std::mutex subjectsLock;
  std::vector<std::string> clientSubjects;  // guarded by subjectsLock
};

struct SoapConnection {
  const SoapRoadContext* road = nullptr;
  uint64_t id = 0;

  // The request being received: set by its first byte, cleared when the
  // answer starts to go out.
  bool requestUnderway = false;
  std::chrono::steady_clock::time_point requestDeadline;
  bool deadlinePassed = false;  // the connection was closed for it

  // Per request; reset when the next request's headers arrive.
  std::chrono::steady_clock::time_point started;
  std::string authScheme;       // first word of the Authorization header
  std::string negotiateToken;   // the rest of it, for Negotiate
  std::string negotiateReply;   // token to send back in WWW-Authenticate
  bool authDeferred = false;    // Digest with qop=auth-int: checked once the body is read
  bool reportPending = false;   // `pending` still has to go to the observer
  CompletedRequest pending;

  // A refusal decided on the header, answered by the form handler.
  struct Refusal {
    int status = 0;
    std::string note;
    device::RequestLogEntry entry;
  };
  Refusal refusal;
};

inline SoapConnection* ConnectionOf(struct soap* soap) { return static_cast<SoapConnection*>(soap->user); }

// The CompletedRequest skeleton of the current request: road, path,
// connection, scheme.
CompletedRequest StartReport(struct soap* soap, const SoapConnection& connection);
// Stamps the elapsed time and hands the report to the observer.
void FinishReport(const SoapConnection& connection, CompletedRequest* report);

// The log entry fields a road knows about the current request.
device::RequestLogEntry RoadFields(struct soap* soap, const SoapConnection& connection, int httpStatus);

// Refusals answer with a bare HTTP status (empty body; a 401 carries the
// configured challenge) and keep the connection open. Each appends a log
// entry of its own (the device never saw the request) and reports it.
//
// From the parse hook, right after the HTTP header: returns SOAP_FORM,
// which makes the runtime hand the rest of the request to a handler that
// reads and discards the body and then answers.
int RefuseAfterHeader(struct soap* soap, SoapConnection* connection, int status, const std::string& note,
                      device::RequestLogEntry entry);
// From the service operation, whose body the runtime has read: answers at
// once and returns SOAP_STOP, which makes the serve loop go on.
int RefuseAfterBody(struct soap* soap, SoapConnection* connection, int status, const std::string& note,
                    device::RequestLogEntry entry);

// Installs the digest plug-in and our header hooks in a listening context
// (its per-connection copies inherit both).
bool InstallHttpHooks(struct soap* master);

enum class AuthDecision { kAccept, kRefuse, kDefer };
// Decides on the current request's Authorization header. kDefer: Digest
// with qop=auth-int, which needs the body's digest; call again with
// bodyRead once the body is parsed (it never defers then).
AuthDecision CheckAuthorization(struct soap* soap, SoapConnection* connection, bool bodyRead);

// The serve loop hook: reports a finished request and frees the request's
// deserialised data, so that keep-alive connections do not accumulate it.
int ServeLoopHook(struct soap* soap);

// TLS on a listening context: certificate and key, optional client CA and
// client-certificate requirement.
bool ConfigureServerTls(struct soap* master, const TlsConfig& tls, std::string* error);
// RFC 2253 subject of the client certificate of a TLS connection; empty when
// none was presented.
std::string PeerCertificateSubject(struct soap* soap);

}  // namespace kivo::roads
