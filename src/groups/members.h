// Group membership: adding, listing and removing a group's members, one
// exchange each. Member entries are u32 values carried as they stand; the
// library does not split a list that does not fit one request (at most
// (MaxMessageSize - 48) / 4 entries, 1028 at the largest limit of 4160).
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::groups {

// Commands 24 and 26. members holds memberCount entries. A count whose
// request (48 + 4 x count, computed without overflow) exceeds the session's
// MaxMessageSize is refused with kInvalidParameter before a byte of the array is read.
ResultCode AddPermissionsGroupMembers(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                      uint32_t memberCount, const uint32_t* members);
ResultCode RemovePermissionsGroupMembers(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                         uint32_t memberCount, const uint32_t* members);

// Command 25. *memberCount is the capacity of members on entry and the number
// written on success; a longer list is cut, not refused.
ResultCode GetPermissionsGroupMembers(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                      uint32_t listSelector, uint32_t* listValue, uint32_t* memberCount,
                                      uint32_t* members);

}  // namespace kivo::groups
