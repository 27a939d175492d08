// Permission groups: creating, listing, describing, renaming, changing the
// permissions of and removing a group, each one exchange. Every function takes
// a session its caller found live and arguments its caller checked. Group
// scopes, handles, permissions and list selectors are carried, not
// interpreted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivolib.h"
#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::groups {

// Attribute data: the permissions word and the longest name, 4 + 2 + 16.
constexpr size_t kGroupAttributeDataLimit = 22;

// Command 18. *groupHandle receives the new group's handle.
ResultCode AddPermissionsGroup(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t permissions,
                               const CountedString* groupName, uint32_t* groupHandle);

// Command 19. *groupCount is the capacity of groupHandles on entry and the
// number written on success; a longer list is cut, not refused.
ResultCode GetPermissionsGroups(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t listSelector,
                                uint32_t* listValue, uint32_t* groupCount, uint32_t* groupHandles);

// Command 20. Fills Permissions and the record's name; a name that does not
// fit (or no buffer) gives kBufferTooSmall with Permissions already written and Length
// unchanged. Attribute data above 22 bytes gives kBufferTooSmall, a record that runs past
// the response kGeneralFailure; neither writes anything.
ResultCode GetPermissionsGroupAttributes(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                         GroupAttributes* record);

ResultCode SetPermissionsGroupName(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                   const CountedString* groupName);
ResultCode SetPermissionsGroupPermissions(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                          uint32_t permissions);
ResultCode RemovePermissionsGroup(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group);

}  // namespace kivo::groups
