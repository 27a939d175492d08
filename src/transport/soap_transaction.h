// The remote road of ExecuteTransaction: the request message travels as the
// SOAP call ExecuteStorageOperation (its bytes base64 in one element) on the
// calling thread's own SOAP context, and the service's Status and Response
// come back.
#pragma once

#include <cstdint>

#include "transport/road.h"

namespace kivo::transport {

// networkError is never null here. Results: kSuccess; kNetworkFailure with the network error
// (the context's error value, or 2 for a non-zero Status); kThreadNotInitialized for a thread
// that is not prepared (networkError 0, LibraryLastNetworkError unchanged);
// kInternalError when the response copy cannot be allocated.
ResultCode SoapTransaction(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError);

// Writes the UTF-8 form of a UTF-16 string into out (capacity bytes, NUL
// included), cutting at a character boundary; an unpaired surrogate becomes
// U+FFFD. Null text leaves out empty.
void NarrowCredential(const char16_t* text, char* out, size_t capacity);

}  // namespace kivo::transport
