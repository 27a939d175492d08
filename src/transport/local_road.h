// The client side of the local channel to the device of this machine: one
// request message in, one response message out, over the provider's
// Unix-domain sockets in KIVOLIB_PROVIDER_DIR (else /run/kivolib).
//
// primary.sock stands for the first namespace, fallback.sock for the
// fallback one: when primary.sock cannot be connected at all the transaction
// goes to fallback.sock, and then went through the fallback namespace. A
// primary that connects and then fails fails the transaction.
#pragma once

#include <cstdint>

#include "platform/buffer.h"
#include "platform/result.h"

namespace kivo::transport {

constexpr int kLocalChannelTimeoutSeconds = 80;

// Results: 0 (response and responseLength hold the decoded message); 4096 for
// a null or empty request; 4105 for a thread that is not prepared; 4101 for
// every failure of the channel (no provider, a non-zero provider status, a
// malformed or oversized frame, a connection closed early, no answer within
// the timeout); 4100 when memory runs out. *response is written only by the
// decoding step. *alternateTarget is set false first and true when the
// fallback socket answered.
ResultCode LocalTransaction(const uint8_t* request, uint32_t requestLength, platform::MallocBuffer* response,
                            uint32_t* responseLength, bool* alternateTarget);

// The provider directory of the channel.
const char* ProviderDirectory();

// For tests: the exchange timeout from now on (0 restores 80 s).
void SetLocalChannelTimeoutForTesting(int seconds);

}  // namespace kivo::transport
