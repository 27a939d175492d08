// The CommandTable: for each of the 31 commands its request code, response
// code and authentication mode. The response code is the request code with
// bit 23 set; entries 0..29 are 0x03000000 + index, entry 30 is the local
// device's maximum-message-size query.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivo::protocol {

enum class AuthMode : uint8_t {
  kNone = 0,           // no sequence number, no digest
  kAuthenticated = 2,  // sequence number and 12-byte digest both ways
  kRefused = 3,        // built like kNone; every response is refused
};

struct CommandEntry {
  uint32_t RequestCode;
  uint32_t ResponseCode;
  AuthMode Mode;
};

using CommandIndex = uint32_t;

// Indices of the commands the library sends.
namespace command {
constexpr CommandIndex kRegisterApplication = 0;
constexpr CommandIndex kUnused1 = 1;
constexpr CommandIndex kGetRegisteredApplications = 2;
constexpr CommandIndex kGetApplicationAttributes = 3;
constexpr CommandIndex kUnregisterApplication = 4;
constexpr CommandIndex kRemoveApplication = 5;
constexpr CommandIndex kGetBytesAvailable = 6;
constexpr CommandIndex kAllocateBlock = 7;
constexpr CommandIndex kGetAllocatedBlocks = 8;
constexpr CommandIndex kGetBlockAttributes = 9;
constexpr CommandIndex kDeallocateBlock = 10;
constexpr CommandIndex kWriteBlock = 11;
constexpr CommandIndex kReadBlock = 12;
constexpr CommandIndex kUnused13 = 13;
constexpr CommandIndex kLockBlock = 14;
constexpr CommandIndex kUnlockBlock = 15;
constexpr CommandIndex kSetBlockName = 16;
constexpr CommandIndex kSetBlockVisibility = 17;
constexpr CommandIndex kAddPermissionsGroup = 18;
constexpr CommandIndex kGetPermissionsGroups = 19;
constexpr CommandIndex kGetPermissionsGroupAttributes = 20;
constexpr CommandIndex kRemovePermissionsGroup = 21;
constexpr CommandIndex kSetPermissionsGroupName = 22;
constexpr CommandIndex kSetPermissionsGroupPermissions = 23;
constexpr CommandIndex kAddPermissionsGroupMembers = 24;
constexpr CommandIndex kGetPermissionsGroupMembers = 25;
constexpr CommandIndex kRemovePermissionsGroupMembers = 26;
constexpr CommandIndex kGetTimeoutValues = 27;
constexpr CommandIndex kGetApiVersion = 28;
constexpr CommandIndex kGetBlockWriteEraseLimit = 29;
constexpr CommandIndex kGetMaxMessageSize = 30;
}  // namespace command

constexpr size_t kCommandCount = 31;

// Device-information commands: header alone, status at offset 12, no
// ProtocolVersion, sequence number or digest.
constexpr uint32_t kCodeVersionsRequestCode = 0x0400001A;
constexpr uint32_t kCodeVersionsResponseCode = 0x0480001A;

constexpr uint32_t kResponseBit = 0x00800000;

namespace detail {
constexpr AuthMode ModeOf(CommandIndex index) {
  if (index == command::kUnused1 || index == command::kUnused13) return AuthMode::kRefused;
  if (index == command::kGetTimeoutValues || index == command::kGetApiVersion ||
      index == command::kGetMaxMessageSize)
    return AuthMode::kNone;
  return AuthMode::kAuthenticated;
}
constexpr std::array<CommandEntry, kCommandCount> MakeTable() {
  std::array<CommandEntry, kCommandCount> table{};
  for (CommandIndex i = 0; i < kCommandCount; ++i) {
    uint32_t request = (i == command::kGetMaxMessageSize) ? 0x04000001u : 0x03000000u + i;
    table[i] = CommandEntry{request, request | kResponseBit, ModeOf(i)};
  }
  return table;
}
}  // namespace detail

inline constexpr std::array<CommandEntry, kCommandCount> CommandTable = detail::MakeTable();

}  // namespace kivo::protocol
