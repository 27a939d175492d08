// The input layout of the operations target, shared with make_seeds:
//   u8 flags (road::k* of support/scripted_road.h), u8 operation (Op),
//   u16 a, u16 b, u16 c, u16 maximum message size (0: 4160),
//   then one record (u16 length, bytes) per transaction: the responses.
// What a, b and c mean depends on the operation (capacities, sizes,
// selectors); the bits below of c choose variants where one is needed.
#pragma once

#include <cstdint>

namespace kivo::fuzz::ops {

enum Op : uint8_t {
  kGetRegisteredApplications,
  kGetApplicationAttributes,
  kRemoveApplication,
  kUnregisterApplication,
  kGetBytesAvailable,
  kGetTimeoutValues,
  kGetCurrentApplicationHandle,
  kAllocateBlock,
  kGetAllocatedBlocks,
  kGetBlockAttributes,
  kSetBlockName,
  kSetBlockVisibility,
  kGetBlockWriteEraseLimit,
  kDeallocateBlock,
  kWriteBlock,
  kReadBlock,
  kLockBlock,
  kUnlockBlock,
  kAddPermissionsGroup,
  kGetPermissionsGroups,
  kGetPermissionsGroupAttributes,
  kSetPermissionsGroupName,
  kSetPermissionsGroupPermissions,
  kRemovePermissionsGroup,
  kAddPermissionsGroupMembers,
  kGetPermissionsGroupMembers,
  kRemovePermissionsGroupMembers,
  kGetApiVersion,
  kRegisterApplication,
  kOperationCount
};

struct Shape {
  uint16_t a = 0;  // capacity (entries, name bytes), transfer size, member count
  uint16_t b = 0;  // second capacity, selector, offset (low half)
  uint16_t c = 0;  // flags below, selector, offset (high half)
  uint16_t maxMessageSize = 0;
};

// Bits of Shape::c.
constexpr uint16_t kNoNameBuffer = 0x0001;  // attribute queries: the caller's names have no Buffer
constexpr uint16_t kLocalUrl = 0x0002;      // target names this machine (not an .asmx endpoint)
constexpr uint16_t kNoUrl = 0x0004;         // GetAPIVersion: the local device
constexpr uint16_t kExtendedCall = 0x0008;  // GetAPIVersion: the Ex form

// Targets; the scripted road answers for them, nothing is sent anywhere.
constexpr char kLocalServiceUrl[] = "http://127.0.0.1:16992/StorageService";
constexpr char kAsmxServiceUrl[] = "http://127.0.0.1:16992/StorageService.asmx";

}  // namespace kivo::fuzz::ops
