// Group membership commands.
#include "groups/members.h"

#include "protocol/command_table.h"
#include "protocol/exchange_shapes.h"

namespace kivo::groups {

namespace {

using protocol::RequestLayout;

// Request bytes around the entries: the framing, scope, group and count.
constexpr uint64_t kMemberRequestFraming = protocol::kRequestFraming + 12;

ResultCode ChangeMembers(protocol::ApplicationSession* session, protocol::CommandIndex index, uint32_t groupScope,
                         uint32_t group, uint32_t memberCount, const uint32_t* members) {
  // Refused here rather than by the size check of the finished request, so
  // that a count whose byte size overflows is never copied (or allocated).
  const uint64_t requestSize = kMemberRequestFraming + 4ull * memberCount;
  if (requestSize > session->MaxMessageSize) return kInvalidParameter;
  return protocol::RunPlain(session, index,
                           RequestLayout(groupScope, group, memberCount).WithData(members, 4 * memberCount));
}

}  // namespace

ResultCode AddPermissionsGroupMembers(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                      uint32_t memberCount, const uint32_t* members) {
  return ChangeMembers(session, protocol::command::kAddPermissionsGroupMembers, groupScope, group, memberCount,
                       members);
}

ResultCode RemovePermissionsGroupMembers(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                         uint32_t memberCount, const uint32_t* members) {
  return ChangeMembers(session, protocol::command::kRemovePermissionsGroupMembers, groupScope, group, memberCount,
                       members);
}

ResultCode GetPermissionsGroupMembers(protocol::ApplicationSession* session, uint32_t groupScope, uint32_t group,
                                      uint32_t listSelector, uint32_t* listValue, uint32_t* memberCount,
                                      uint32_t* members) {
  return protocol::RunList(session, protocol::command::kGetPermissionsGroupMembers,
                          RequestLayout(groupScope, group, listSelector), listValue, memberCount, members);
}

}  // namespace kivo::groups
