// The SOAP text the library's binding puts around a request message and the
// part of a reply that holds the response message, written out plainly for
// the baselines (libcurl and the raw-socket client), which must do this work
// inside their timers just as the library does.
#pragma once

#include <string>

#include "bench_support.h"

namespace kivo::bench {

// The envelope of ExecuteStorageOperation carrying request as base64, byte
// for byte as the library's binding writes it (the line end after it
// included).
std::string SoapEnvelope(const Bytes& request);

// The bytes of the Response element of a SOAP reply; false when there is none
// or it is not base64.
bool DecodeSoapResponse(const std::string& reply, Bytes* out);

// The SOAPAction header line the library sends, without its line end.
extern const char kSoapActionHeader[];

}  // namespace kivo::bench
