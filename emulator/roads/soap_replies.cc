// Replies of the SOAP roads that are not a storage response: bare HTTP
// statuses for refused requests (401 challenges, unknown paths, injected
// HTTP faults), and the per-request report and log fields they share with
// the service operation.
#include <chrono>

#include "roads/soap_internal.h"

namespace kivo::roads {

namespace {

// Writes a status line and headers with an empty body; gSOAP adds the
// challenge through the header hook for a 401.
int SendBareStatus(struct soap* soap, int status) {
  // soap->status holds the request's method while receiving; the runtime
  // would take the status we send for one it received.
  int method = soap->status;
  soap->http_content = nullptr;
  soap->count = 0;
  int error = SOAP_OK;
  if (soap_response(soap, status) != SOAP_OK || soap_end_send(soap) != SOAP_OK) error = soap->error;
  soap->status = method;
  return error;
}

// Logs a refused request. Done before the answer goes out: a client that
// has its answer may look at the log at once and must find the entry.
void LogRefusal(SoapConnection* connection, int status, device::RequestLogEntry* entry) {
  entry->httpStatus = status;
  connection->road->device->Log().Append(*entry);
}

// Reports a refused request, once its answer is out.
void RecordRefusal(struct soap* soap, SoapConnection* connection, int status, const std::string& note,
                   const device::RequestLogEntry& entry) {
  CompletedRequest report = StartReport(soap, *connection);
  report.httpStatus = status;
  report.commandCode = entry.commandCode;
  report.requestSize = entry.requestSize;
  report.note = note;
  FinishReport(*connection, &report);
  connection->reportPending = false;
}

// Runs as the runtime's form handler: the runtime calls it right after the
// HTTP header, in place of parsing an envelope, and then goes on to the
// next request of the connection.
int AnswerRefusal(struct soap* soap) {
  soap->fform = nullptr;
  SoapConnection* connection = ConnectionOf(soap);
  if (connection == nullptr) return SOAP_ERR;
  // Read the body the client sent (if any) so that the connection is ready
  // for the next request, the way the runtime finishes a parsed envelope.
  // A body announced longer than the road takes is not read: the runtime
  // would allocate its announced length at once, so an unauthenticated
  // client could make the emulator reserve any amount of memory. The
  // connection closes after the answer instead.
  const bool tooLong = soap->recv_maxlength != 0 && soap->length > soap->recv_maxlength;
  size_t length = 0;
  bool consumed = !tooLong && (soap_http_has_body(soap)
                                   ? soap_http_get_body(soap, &length) != nullptr || soap->error == SOAP_OK
                                   : soap_end_recv(soap) == SOAP_OK);
  if (!consumed) soap->keep_alive = 0;
  soap->error = SOAP_OK;
  SoapConnection::Refusal refusal = std::move(connection->refusal);
  int status = refusal.status;
  LogRefusal(connection, status, &refusal.entry);
  int sent = SendBareStatus(soap, status);
  RecordRefusal(soap, connection, status, refusal.note, refusal.entry);
  if (sent != SOAP_OK) soap->keep_alive = 0;
  return SOAP_OK;
}

int ValidStatus(int status) { return status < 100 || status > 599 ? 500 : status; }

}  // namespace

CompletedRequest StartReport(struct soap* soap, const SoapConnection& connection) {
  CompletedRequest report;
  report.road = connection.road->roadName;
  report.path = soap->path;
  report.connectionId = connection.id;
  report.authScheme = connection.authScheme;
  return report;
}

void FinishReport(const SoapConnection& connection, CompletedRequest* report) {
  report->elapsedMicros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now() - connection.started)
                                                    .count());
  if (connection.road->observer) connection.road->observer(*report);
}

device::RequestLogEntry RoadFields(struct soap* soap, const SoapConnection& connection, int httpStatus) {
  device::RequestLogEntry entry;
  entry.road = connection.road->roadName;
  entry.path = soap->path;
  entry.connectionId = connection.id;
  entry.httpStatus = httpStatus;
  entry.authScheme = connection.authScheme;
  return entry;
}

int RefuseAfterHeader(struct soap* soap, SoapConnection* connection, int status, const std::string& note,
                      device::RequestLogEntry entry) {
  connection->refusal.status = ValidStatus(status);
  connection->refusal.note = note;
  connection->refusal.entry = std::move(entry);
  soap->fform = AnswerRefusal;
  return soap->error = SOAP_FORM;
}

int RefuseAfterBody(struct soap* soap, SoapConnection* connection, int status, const std::string& note,
                    device::RequestLogEntry entry) {
  status = ValidStatus(status);
  LogRefusal(connection, status, &entry);
  if (SendBareStatus(soap, status) != SOAP_OK) soap->keep_alive = 0;
  RecordRefusal(soap, connection, status, note, entry);
  // SOAP_STOP: no fault follows, and the serve loop goes on to the next
  // request on this connection.
  return soap->error = SOAP_STOP;
}

}  // namespace kivo::roads
