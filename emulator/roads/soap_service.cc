// The server side of ExecuteStorageOperation: the operation gSOAP's
// generated skeleton calls for every request that reached the service. It
// applies the road-level faults and otherwise hands the request bytes to
// the device and its answer back.
#include <sys/socket.h>

#include "KivoSoapServerH.h"

#include "roads/message_peek.h"
#include "roads/soap_internal.h"

namespace kivo::roads {

int ServeLoopHook(struct soap* soap) {
  SoapConnection* connection = ConnectionOf(soap);
  if (connection != nullptr && connection->reportPending) {
    connection->reportPending = false;
    FinishReport(*connection, &connection->pending);
  }
  soap_destroy(soap);
  soap_end(soap);
  return SOAP_OK;
}

namespace {

int Execute(struct soap* soap, const uint8_t* request, size_t length,
            KivoSoapServer::storage1__ExecuteStorageOperationResponse* response) {
  SoapConnection* connection = ConnectionOf(soap);
  if (connection == nullptr) return soap_receiver_fault(soap, "no connection state", nullptr);
  const SoapRoadContext& road = *connection->road;

  if (connection->authDeferred && CheckAuthorization(soap, connection, true) != AuthDecision::kAccept)
    return RefuseAfterBody(soap, connection, 401, "authorization refused", RoadFields(soap, *connection, 401));

  RequestPeek peek = PeekRequest(request, length);
  device::RequestLogEntry fields = RoadFields(soap, *connection, 200);
  fields.commandCode = peek.commandCode;
  fields.requestSize = static_cast<uint32_t>(length);
  CompletedRequest report = StartReport(soap, *connection);
  report.commandCode = peek.commandCode;
  report.requestSize = fields.requestSize;

  std::optional<device::Fault> fault = road.device->Faults().TakeRoadFault(peek.commandIndex);
  if (fault && fault->kind == device::FaultKind::kDelay) {
    road.stop.SleepFor(fault->value);
    fault.reset();
  }
  if (fault) {
    fields.params["roadFault"] = static_cast<uint32_t>(fault->kind);
    switch (fault->kind) {
      case device::FaultKind::kHttpStatus:
        return RefuseAfterBody(soap, connection, static_cast<int>(fault->value), "fault http status", fields);
      case device::FaultKind::kDropConnection:
        fields.httpStatus = 0;
        road.device->Log().Append(fields);
        report.note = "fault drop";
        FinishReport(*connection, &report);
        soap->keep_alive = 0;
        ::shutdown(soap->socket, SHUT_RDWR);
        return soap->error = SOAP_STOP;
      case device::FaultKind::kSoapFault:
        fields.httpStatus = 500;
        road.device->Log().Append(fields);
        report.httpStatus = 500;
        report.note = "fault soap";
        FinishReport(*connection, &report);
        return soap_receiver_fault(soap, "The storage service failed", "injected fault");
      default:  // kSoapStatus: a service-level refusal without response bytes
        response->Status = fault->value;
        road.device->Log().Append(fields);
        report.httpStatus = 200;
        report.note = "fault soap status";
        connection->pending = report;
        connection->reportPending = true;
        return SOAP_OK;
    }
  }

  device::RoadInfo info;
  info.road = road.road;
  info.endpointPath = soap->path;
  info.connectionId = connection->id;
  info.authScheme = connection->authScheme;
  std::vector<uint8_t> answer = road.device->Handle(request, length, info);
  road.device->Log().Update(info.logEntry, fields);

  if (!answer.empty()) {
    auto* bytes = static_cast<unsigned char*>(soap_malloc(soap, answer.size()));
    if (bytes == nullptr) return soap->error = SOAP_EOM;
    std::copy(answer.begin(), answer.end(), bytes);
    response->Response.__ptr = bytes;
    response->Response.__size = static_cast<int>(answer.size());
  }
  if (!connection->negotiateReply.empty())
    soap->http_extra_header = soap_strdup(soap, ("WWW-Authenticate: Negotiate " + connection->negotiateReply).c_str());

  report.httpStatus = 200;
  report.reachedDevice = true;
  report.responseSize = static_cast<uint32_t>(answer.size());
  report.deviceStatus = PeekResponseStatus(answer);
  connection->pending = report;
  connection->reportPending = true;
  return SOAP_OK;
}

}  // namespace

}  // namespace kivo::roads

namespace KivoSoapServer {

int storage1__ExecuteStorageOperation(struct soap* soap, struct xsd__base64Binary Request,
                                      struct storage1__ExecuteStorageOperationResponse* response) {
  size_t length = Request.__ptr != nullptr && Request.__size > 0 ? static_cast<size_t>(Request.__size) : 0;
  return kivo::roads::Execute(soap, Request.__ptr, length, response);
}

}  // namespace KivoSoapServer
