// Which handler carries out which authenticated command, and the small
// parameter helper the handlers share.
#include "device/handlers.h"
#include "device/message_reader.h"
#include "protocol/command_table.h"

namespace kivo::device {

CommandHandler HandlerFor(uint32_t commandIndex) {
  namespace c = protocol::command;
  switch (commandIndex) {
    case c::kGetRegisteredApplications: return ListApplications;
    case c::kGetApplicationAttributes: return DescribeApplication;
    case c::kUnregisterApplication: return UnregisterApplication;
    case c::kRemoveApplication: return RemoveApplication;
    case c::kGetBytesAvailable: return BytesAvailable;
    case c::kAllocateBlock: return AllocateBlock;
    case c::kGetAllocatedBlocks: return ListBlocks;
    case c::kGetBlockAttributes: return DescribeBlock;
    case c::kDeallocateBlock: return DeallocateBlock;
    case c::kWriteBlock: return WriteBlock;
    case c::kReadBlock: return ReadBlock;
    case c::kLockBlock: return LockBlock;
    case c::kUnlockBlock: return UnlockBlock;
    case c::kSetBlockName: return RenameBlock;
    case c::kSetBlockVisibility: return SetBlockVisibility;
    case c::kAddPermissionsGroup: return AddGroup;
    case c::kGetPermissionsGroups: return ListGroups;
    case c::kGetPermissionsGroupAttributes: return DescribeGroup;
    case c::kRemovePermissionsGroup: return RemoveGroup;
    case c::kSetPermissionsGroupName: return RenameGroup;
    case c::kSetPermissionsGroupPermissions: return SetGroupPermissions;
    case c::kAddPermissionsGroupMembers: return AddGroupMembers;
    case c::kGetPermissionsGroupMembers: return ListGroupMembers;
    case c::kRemovePermissionsGroupMembers: return RemoveGroupMembers;
    case c::kGetBlockWriteEraseLimit: return BlockWriteEraseLimit;
    default: return nullptr;
  }
}

bool OnlyReads(uint32_t commandIndex) {
  namespace c = protocol::command;
  switch (commandIndex) {
    case c::kGetRegisteredApplications:
    case c::kGetApplicationAttributes:
    case c::kUnregisterApplication:  // ends a registration, which is not in the store
    case c::kGetBytesAvailable:
    case c::kGetAllocatedBlocks:
    case c::kGetBlockAttributes:
    case c::kReadBlock:
    case c::kGetPermissionsGroups:
    case c::kGetPermissionsGroupAttributes:
    case c::kGetPermissionsGroupMembers:
    case c::kGetBlockWriteEraseLimit:
      return true;
    default:
      return false;
  }
}

bool ReadOnlyWord(CommandContext& ctx, const char* logName, uint32_t* value) {
  ParamReader in(ctx.params);
  if (!in.U32(value) || !in.AtEnd()) return false;
  ctx.log.params[logName] = *value;
  return true;
}

}  // namespace kivo::device
