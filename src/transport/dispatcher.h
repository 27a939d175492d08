// ExecuteTransaction: one request message to one target, one response
// message back. With a URL the message travels on the HTTP road (the SOAP
// call ExecuteStorageOperation over HTTP(S)); without one, on the local road
// to the device of this machine (road.h). The dispatcher only picks the
// road; it does not look into the bytes.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "transport/road.h"

namespace kivo::transport {

// Runs the transaction. networkError may be null; otherwise it is set to 0
// first and receives the remote road's failure detail. Results: kSuccess;
// kNetworkFailure with the detail; kThreadNotInitialized for a thread not
// prepared for transport use; kGeneralFailure, kInternalError; the local
// road's kLocalTransportFailed.
ResultCode ExecuteTransaction(const TransactionRequest& request, TransactionOutcome* outcome,
                              uint32_t* networkError);

// The road seam: tests may put a scripted carrier in place of both real
// roads (null restores them). It receives the same arguments, with
// networkError never null.
using Carrier = decltype(Road::carry);
void SetRoadForTesting(Carrier carry);

}  // namespace kivo::transport
