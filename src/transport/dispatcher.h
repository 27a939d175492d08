// ExecuteTransaction: one request message to one target, one response
// message back. With a URL the message travels in the SOAP call
// ExecuteStorageOperation over HTTP(S); without one, over the local channel
// to the device of this machine. The dispatcher only picks the road; it does
// not look into the bytes.
//
// Ownership: a response buffer is allocated by the road with malloc and
// handed to the caller in outcome->response, which frees it whatever the
// result (a failing road may still hand one over).
#pragma once

#include <cstdint>

#include "kivolib.h"
#include "platform/buffer.h"
#include "platform/result.h"

namespace kivo::transport {

struct TransactionRequest {
  const char* url = nullptr;          // null: the local device
  const char16_t* userName = nullptr; // remote road only
  const char16_t* password = nullptr; // in clear, for this call only
  const TransportOptions* options = nullptr;
  const uint8_t* request = nullptr;
  uint32_t requestLength = 0;
};

// The request of one transaction over the bytes of an assembled message.
inline TransactionRequest RequestFor(const char* url, const char16_t* userName, const char16_t* password,
                                     const TransportOptions* options, const uint8_t* bytes, size_t length) {
  return TransactionRequest{url, userName, password, options, bytes, static_cast<uint32_t>(length)};
}

struct TransactionOutcome {
  platform::MallocBuffer response;
  uint32_t responseLength = 0;
  // Set when the transaction went to an endpoint URL ending in ".asmx" or
  // reached the local provider through the fallback socket. It belongs to
  // this transaction alone, so a transaction on another thread can never
  // change what registration reads.
  bool alternateTarget = false;
};

// Runs the transaction. networkError may be null; otherwise it is set to 0
// first and receives the remote road's failure detail. Results: kSuccess; kNetworkFailure with
// the detail; kThreadNotInitialized for a thread not prepared for transport use; kGeneralFailure, kInternalError;
// the local road's kLocalTransportFailed.
ResultCode ExecuteTransaction(const TransactionRequest& request, TransactionOutcome* outcome,
                              uint32_t* networkError);

// The road seam: tests may put a scripted road in place of both real ones
// (null restores them). The road receives the same arguments, with
// networkError never null.
using Road = ResultCode (*)(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError);
void SetRoadForTesting(Road road);

}  // namespace kivo::transport
