// Permission-group commands, each a single exchange whose message shape comes
// from the shapes the block commands share.
#include "groups/groups.h"

#include "protocol/command_table.h"
#include "protocol/exchange_shapes.h"

namespace kivo::groups {

namespace command = protocol::command;
using protocol::RequestLayout;

ResultCode AddPermissionsGroup(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t permissions,
                               const CountedString* groupName, uint32_t* groupHandle) {
  return protocol::RunPlain(session, command::kAddPermissionsGroup,
                           RequestLayout(groupScope, permissions).WithName(groupName), groupHandle);
}

ResultCode GetPermissionsGroups(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t listSelector,
                                uint32_t* listValue, uint32_t* groupCount, uint32_t* groupHandles) {
  return protocol::RunList(session, command::kGetPermissionsGroups, RequestLayout(groupScope, listSelector), listValue,
                          groupCount, groupHandles);
}

ResultCode GetPermissionsGroupAttributes(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                         GroupAttributes* record) {
  return protocol::RunAttributes(session, command::kGetPermissionsGroupAttributes, RequestLayout(groupScope, group),
                                kGroupAttributeDataLimit, {&record->Permissions}, &record->GroupName);
}

ResultCode SetPermissionsGroupName(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                   const CountedString* groupName) {
  return protocol::RunPlain(session, command::kSetPermissionsGroupName,
                           RequestLayout(groupScope, group).WithName(groupName));
}

ResultCode SetPermissionsGroupPermissions(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                          uint32_t permissions) {
  return protocol::RunPlain(session, command::kSetPermissionsGroupPermissions,
                           RequestLayout(groupScope, group, permissions));
}

ResultCode RemovePermissionsGroup(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group) {
  return protocol::RunPlain(session, command::kRemovePermissionsGroup, RequestLayout(groupScope, group));
}

}  // namespace kivo::groups
