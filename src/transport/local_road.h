// The client side of the local channel to the device of this machine: one
// request message in, one response message out, over the provider's
// Unix-domain sockets in KIVOLIB_PROVIDER_DIR (else /run/kivolib).
//
// An exchange, its connection included, ends within the channel's own limit
// (kLocalChannelTimeoutSeconds), cut to the calling thread's transport
// limits where it set them: the connection within its connect limit, the
// whole exchange within its total limit and before its end
// (KIVOLIB_SetTransportTimeoutsMs, KIVOLIB_SetTransportDeadlineMs).
//
// The dispatcher reaches it as kLocalRoad (road.h). primary.sock is the
// provider's first socket, fallback.sock its fallback: when primary.sock
// cannot be connected at all the transaction goes to fallback.sock, and then
// counts as reaching the alternate target. A primary that connects and then
// fails fails the transaction.
#pragma once

#include <cstdint>

#include "platform/buffer.h"
#include "platform/result.h"

namespace kivo::transport {

constexpr int kLocalChannelTimeoutSeconds = 80;

// Results: kSuccess (response and responseLength hold the decoded message);
// kGeneralFailure for a null or empty request; kThreadNotInitialized for a
// thread that is not prepared; kLocalTransportFailed for every failure of the
// channel (no provider, a non-zero provider status, a malformed or oversized
// frame, a connection closed early, no answer within the timeout);
// kInternalError when memory runs out. *response is written only by the
// decoding step. *alternateTarget is set false first and true when the
// fallback socket answered.
ResultCode LocalTransaction(const uint8_t* request, uint32_t requestLength, platform::MallocBuffer* response,
                            uint32_t* responseLength, bool* alternateTarget);

// The provider directory of the channel.
const char* ProviderDirectory();

// For tests: the exchange timeout from now on (0 restores 80 s).
void SetLocalChannelTimeoutForTesting(int seconds);

}  // namespace kivo::transport
