// The roads that carry one transaction's message, behind one small record
// each: the dispatcher picks a road and knows nothing of how it travels.
//   kHttpRoad   the SOAP call over HTTP(S) to a URL (soap_transaction.cc)
//   kLocalRoad  the local channel to the device of this machine
//               (local_road.cc)
//
// Ownership: a response buffer is allocated by the road with malloc and
// handed to the caller in outcome->response, which frees it whatever the
// result (a failing road may still hand one over).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivolib.h"
#include "platform/buffer.h"
#include "platform/result.h"

namespace kivo::transport {

struct TransactionRequest {
  const char* url = nullptr;           // null: the local device
  const char16_t* userName = nullptr;  // remote road only
  const char16_t* password = nullptr;  // in clear, for this call only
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

struct Road {
  // What the trace record calls the road ("https" stands for the HTTP road
  // to an https: URL).
  const char* name;
  // Carries the message and brings the response back; networkError is never
  // null and receives the remote road's failure detail.
  ResultCode (*carry)(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError);
};

extern const Road kHttpRoad;
extern const Road kLocalRoad;

}  // namespace kivo::transport
