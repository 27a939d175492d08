#include "transport/soap_request.h"

#include "transport/soap_message_tables.h"

namespace kivo::transport {

namespace {

namespace generated = KivoSoapClient;

// The description's method-action of ExecuteStorageOperation.
constexpr const char* kAction = "http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation";

// The envelope around the call, written once to count it (when the mode
// asks for a count) and once to send it.
int PutEnvelope(struct soap* soap, const generated::storage1__ExecuteStorageOperation* call) {
  if (soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
      generated::soap_put_storage1__ExecuteStorageOperation(soap, call, "storage1:ExecuteStorageOperation", "") ||
      soap_body_end_out(soap) || soap_envelope_end_out(soap)) {
    return soap->error;
  }
  return SOAP_OK;
}

}  // namespace

int SendStorageRequest(struct soap* soap, const char* endpoint, const generated::xsd__base64Binary& request) {
  generated::storage1__ExecuteStorageOperation call;
  call.Request = request;
  BeginSend(soap);
  soap->encodingStyle = nullptr;  // literal
  soap_serializeheader(soap);
  generated::soap_serialize_storage1__ExecuteStorageOperation(soap, &call);
  if (soap_begin_count(soap)) return soap->error;
  if ((soap->mode & SOAP_IO_LENGTH) && PutEnvelope(soap, &call) != SOAP_OK) return soap->error;
  if (soap_end_count(soap)) return soap->error;
  if (soap_connect(soap, endpoint, kAction) || PutEnvelope(soap, &call) != SOAP_OK || EndSend(soap)) {
    return soap_closesock(soap);
  }
  return SOAP_OK;
}

}  // namespace kivo::transport
