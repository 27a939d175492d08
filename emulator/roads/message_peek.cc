// Header peeks of the roads, through the library's own bounds-checked reader
// and command table so that road and device agree on every code.
#include "roads/message_peek.h"

#include "base/bytes.h"
#include "protocol/command_table.h"

namespace kivo::roads {

namespace {

constexpr const char* kCommandNames[protocol::kCommandCount] = {
    "RegisterApplication",
    "Unused1",
    "GetRegisteredApplications",
    "GetApplicationAttributes",
    "UnregisterApplication",
    "RemoveApplication",
    "GetBytesAvailable",
    "AllocateBlock",
    "GetAllocatedBlocks",
    "GetBlockAttributes",
    "DeallocateBlock",
    "WriteBlock",
    "ReadBlock",
    "Unused13",
    "LockBlock",
    "UnlockBlock",
    "SetBlockName",
    "SetBlockVisibility",
    "AddPermissionsGroup",
    "GetPermissionsGroups",
    "GetPermissionsGroupAttributes",
    "RemovePermissionsGroup",
    "SetPermissionsGroupName",
    "SetPermissionsGroupPermissions",
    "AddPermissionsGroupMembers",
    "GetPermissionsGroupMembers",
    "RemovePermissionsGroupMembers",
    "GetTimeoutValues",
    "GetApiVersion",
    "GetBlockWriteEraseLimit",
    "GetMaxMessageSize",
};

bool IsDeviceInfoCode(uint32_t code) {
  uint32_t request = code & ~protocol::kResponseBit;
  return request == protocol::kCodeVersionsRequestCode ||
         request == protocol::CommandTable[protocol::command::kGetMaxMessageSize].RequestCode;
}

}  // namespace

RequestPeek PeekRequest(const uint8_t* request, size_t length) {
  RequestPeek peek;
  base::ByteView view(request, length);
  if (!view.U32At(4, &peek.commandCode)) return peek;
  for (protocol::CommandIndex i = 0; i < protocol::kCommandCount; ++i) {
    if (protocol::CommandTable[i].RequestCode == peek.commandCode) {
      peek.commandIndex = i;
      break;
    }
  }
  return peek;
}

uint32_t PeekResponseStatus(const std::vector<uint8_t>& response) {
  base::ByteView view(response.data(), response.size());
  uint32_t code = 0;
  uint32_t status = 0;
  if (!view.U32At(4, &code)) return 0;
  view.U32At(IsDeviceInfoCode(code) ? 12 : 20, &status);
  return status;
}

const char* CommandName(uint32_t commandCode) {
  if (commandCode == protocol::kCodeVersionsRequestCode) return "CodeVersions";
  for (protocol::CommandIndex i = 0; i < protocol::kCommandCount; ++i) {
    if (protocol::CommandTable[i].RequestCode == commandCode) return kCommandNames[i];
  }
  return "unknown";
}

}  // namespace kivo::roads
