// The trace hook of --trace.
#include "trace.h"

#include <unistd.h>

#include <cstdio>

#include "explain.h"
#include "format.h"

namespace kivo::cli {
namespace {

// Storage commands are 0x03000000 + index; the two device queries of the
// local road have codes of their own.
constexpr uint32_t kStorageBase = 0x03000000;
constexpr uint32_t kMaxMessageSizeQuery = 0x04000001;
constexpr uint32_t kCodeVersionsQuery = 0x0400001A;

const char* const kStorageCommands[] = {
    "RegisterApplication",       // 0
    nullptr,                     // 1
    "GetRegisteredApplications", // 2
    "GetApplicationAttributes",  // 3
    "UnregisterApplication",     // 4
    "RemoveApplication",         // 5
    "GetBytesAvailable",         // 6
    "AllocateBlock",             // 7
    "GetAllocatedBlocks",        // 8
    "GetBlockAttributes",        // 9
    "DeallocateBlock",           // 10
    "WriteBlock",                // 11
    "ReadBlock",                 // 12
    nullptr,                     // 13
    "LockBlock",                 // 14
    "UnlockBlock",               // 15
    "SetBlockName",              // 16
    "SetBlockVisibility",        // 17
    "AddPermissionsGroup",       // 18
    "GetPermissionsGroups",      // 19
    "GetPermissionsGroupAttributes",   // 20
    "RemovePermissionsGroup",          // 21
    "SetPermissionsGroupName",         // 22
    "SetPermissionsGroupPermissions",  // 23
    "AddPermissionsGroupMembers",      // 24
    "GetPermissionsGroupMembers",      // 25
    "RemovePermissionsGroupMembers",   // 26
    "GetTimeoutValues",                // 27
    "GetAPIVersion",                   // 28
    "GetBlockWriteEraseLimit",         // 29
};

thread_local const std::string* tTarget = nullptr;

void HookLine(const KIVOLIB_TraceRecord* record, void*) {
  // The hook runs on the thread of the exchange.
  const std::string prefix = tTarget != nullptr ? TerminalSafe(*tTarget) + ": " : "";
  const std::string line = prefix + FormatTraceLine(*record) + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Tracing is best effort.
  }
}

}  // namespace

std::string CommandName(uint32_t code) {
  if (code == kMaxMessageSizeQuery) return "GetMaxMessageSize";
  if (code == kCodeVersionsQuery) return "GetCodeVersions";
  if (code >= kStorageBase && code - kStorageBase < sizeof kStorageCommands / sizeof kStorageCommands[0]) {
    if (const char* name = kStorageCommands[code - kStorageBase]) return name;
  }
  return Hex32(code);
}

std::string FormatTraceLine(const KIVOLIB_TraceRecord& r) {
  char time[32];
  std::snprintf(time, sizeof time, "%.3f ms", r.microseconds / 1000.0);
  std::string line = "trace: " + CommandName(r.commandCode) + " via " + (r.road != nullptr ? r.road : "?") +
                     ": sent " + std::to_string(r.requestSize) + " B, received " + std::to_string(r.responseSize) +
                     " B, " + time + ", result " + std::to_string(r.result);
  if (r.result != 0) line += " " + ExplainCode(r.result).name;
  if (r.deviceStatus != 0) {
    const CodeExplanation e = ExplainCode(r.deviceStatus);
    line += ", device status " + std::to_string(r.deviceStatus);
    line += DeviceStatusLabel(e);
  }
  if (r.networkError != 0) line += ", network error " + std::to_string(r.networkError);
  return line;
}

void InstallTrace() { KIVOLIB_SetTraceHook(&HookLine, nullptr); }

TraceTarget::TraceTarget(const std::string& name) : previous_(tTarget) { tTarget = &name; }
TraceTarget::~TraceTarget() { tTarget = previous_; }

}  // namespace kivo::cli
