// The client's sending of ExecuteStorageOperation: the generated sender's
// steps (serialize, connect, write the envelope, end the send) without the
// runtime's clearing of its per-message tables at the start, which the
// previous exchange's end did already.
#pragma once

#include "KivoSoapClientH.h"

namespace kivo::transport {

// Sends the call with the request bytes to endpoint, as the generated
// soap_send_storage1__ExecuteStorageOperation does with the description's
// action. Valid only on a context whose previous exchange ended with
// soap_end or EndExchange (or that is new): the runtime's temporary data is
// then already free, and the receive frees it once more before the response
// is read.
int SendStorageRequest(struct soap* soap, const char* endpoint, const KivoSoapClient::xsd__base64Binary& request);

}  // namespace kivo::transport
