// Device-side unregistration of one session, shared by the export and by
// library shut-down.
#pragma once

#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::api {

// Runs the unregistration exchange (command 4) for a live session whose lock
// the caller holds (protocol::SessionHold) and, on success, removes the
// session. On failure the session stays usable.
ResultCode UnregisterSession(protocol::ApplicationSession* session);

}  // namespace kivo::api
