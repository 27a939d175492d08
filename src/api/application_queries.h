// The exchanges about the storage service as a whole and the registered
// applications that registration also needs (the timeout query).
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::api {

// The timeout exchange (unauthenticated command 27) for a live session whose
// lock the caller holds:
// stores the device's two values on success, leaves them otherwise.
ResultCode QueryTimeoutValues(protocol::ApplicationSession* session, uint32_t* timeoutValue1, uint32_t* timeoutValue2);

}  // namespace kivo::api
