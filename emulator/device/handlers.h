// The commands of the storage service as the device carries them out. Each
// handler gets the authenticated caller and the command's parameters (the
// bytes between the ApplicationId and the digest), checks and applies them
// to the state store inside the command's transaction, and returns a status
// with the results. A handler never signs or frames anything.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/device.h"
#include "device/faults.h"
#include "device/message_writer.h"
#include "device/request_log.h"
#include "device/state_store.h"
#include "base/bytes.h"

namespace kivo::device {

// What the session table must do once the response is signed.
enum class SessionEffect {
  kNone,
  kEndRegistration,    // the registration that sent the request ends
  kRemoveApplication,  // every registration of the caller ends
};

struct CommandContext {
  StateStore& store;
  const DeviceConfig& config;
  uint32_t application;       // the authenticated caller's ApplicationId
  base::ByteView params;  // command parameters
  RequestLogEntry& log;       // handlers add the parameters they decoded
  const Fault* fault;         // the device fault taken for this request, or null
};

struct CommandResult {
  uint32_t status = 0;
  ResponseBody body;  // from offset 24; sent only with status 0
  SessionEffect effect = SessionEffect::kNone;
};

using CommandHandler = CommandResult (*)(CommandContext&);

// Handler of an authenticated command other than registration; null for
// indices that have none.
CommandHandler HandlerFor(uint32_t commandIndex);

// Whether the command's handler only reads the state store, so that its
// transaction may run beside others.
bool OnlyReads(uint32_t commandIndex);

// A result that carries only a status.
inline CommandResult Refuse(uint32_t status) {
  CommandResult r;
  r.status = status;
  return r;
}

// A success whose body starts with the word at offset 24 (which the client
// does not read) set to value.
inline CommandResult Succeed(uint32_t word24 = 0) {
  CommandResult r;
  r.body.U32(word24);
  return r;
}

// Reads a command whose only parameter is one word, logged under logName.
// False when the parameters have another size.
bool ReadOnlyWord(CommandContext& ctx, const char* logName, uint32_t* value);

// A list response: ListValue = total number of entries the selection holds,
// then the entries of this page.
inline CommandResult ListResult(uint32_t total, const std::vector<uint32_t>& entries) {
  CommandResult r = Succeed();
  r.body.List(total, entries);
  return r;
}

// Application and capacity queries.
CommandResult ListApplications(CommandContext& ctx);
CommandResult DescribeApplication(CommandContext& ctx);
CommandResult UnregisterApplication(CommandContext& ctx);
CommandResult RemoveApplication(CommandContext& ctx);
CommandResult BytesAvailable(CommandContext& ctx);

// Block allocation and attributes.
CommandResult AllocateBlock(CommandContext& ctx);
CommandResult ListBlocks(CommandContext& ctx);
CommandResult DescribeBlock(CommandContext& ctx);
CommandResult DeallocateBlock(CommandContext& ctx);
CommandResult RenameBlock(CommandContext& ctx);
CommandResult SetBlockVisibility(CommandContext& ctx);
CommandResult BlockWriteEraseLimit(CommandContext& ctx);

// Block data and locking.
CommandResult WriteBlock(CommandContext& ctx);
CommandResult ReadBlock(CommandContext& ctx);
CommandResult LockBlock(CommandContext& ctx);
CommandResult UnlockBlock(CommandContext& ctx);

// Permission groups and their members.
CommandResult AddGroup(CommandContext& ctx);
CommandResult ListGroups(CommandContext& ctx);
CommandResult DescribeGroup(CommandContext& ctx);
CommandResult RemoveGroup(CommandContext& ctx);
CommandResult RenameGroup(CommandContext& ctx);
CommandResult SetGroupPermissions(CommandContext& ctx);
CommandResult AddGroupMembers(CommandContext& ctx);
CommandResult ListGroupMembers(CommandContext& ctx);
CommandResult RemoveGroupMembers(CommandContext& ctx);

}  // namespace kivo::device
