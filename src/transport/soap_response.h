// The client's reading of the service's answer to ExecuteStorageOperation.
// The envelope, the Status element and every rule of the runtime stay the
// generated code's and the runtime's; only the Response element's base64
// content is decoded here, straight from the runtime's input buffer, because
// the runtime's own reader takes each character through a function call and
// that was most of a block read's client time.
#pragma once

#include "KivoSoapClientH.h"

namespace kivo::transport {

// Receives the response of the call just sent on soap, as the generated
// soap_recv_storage1__ExecuteStorageOperation does: the same result, the same
// soap->error, the same Status and Response for any bytes the peer sends.
// firstByte: the first byte that soap->frecv hands over, when the caller
// knows it (see BeginReceive), else -1.
int ReceiveStorageResponse(struct soap* soap, KivoSoapClient::storage1__ExecuteStorageOperationResponse* response,
                           int firstByte = -1);

// The base64 content of the element being read, as the runtime's
// soap_getbase64 returns it: the bytes in the context's own memory (one
// block, so soap_unlink can take it), their count in *size, null with
// soap->error set for a character outside base64 and white space, SOAP_LENGTH
// past soap->maxlength; padding ends the bytes, and the text after it up to
// the next tag is skipped. Entity references, CDATA sections, comments and
// processing instructions are taken as the runtime takes them.
unsigned char* ReadBase64Content(struct soap* soap, int* size);

}  // namespace kivo::transport
