// The statuses the emulated device puts at offset 20 of a storage response
// (offset 12 of a device-information reply), with a name and a sentence each
// so that tools can explain a number a client reports.
//
// They live in 2001..2099, apart from the library's own result codes (0, 6, 7,
// 4096..4106): a client that passes a device status through unchanged can
// never be mistaken for one that failed by itself. Numbers are only ever
// appended; a number once given keeps its meaning.
#pragma once

#include <array>
#include <cstdint>

namespace kivo::device {

namespace status {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kMalformedRequest = 2001;
constexpr uint32_t kUnknownCommand = 2002;
constexpr uint32_t kRequestTooLarge = 2003;
constexpr uint32_t kAuthenticationRefused = 2004;
constexpr uint32_t kFingerprintMismatch = 2005;
constexpr uint32_t kSequenceReplayed = 2006;
constexpr uint32_t kInvalidName = 2007;
constexpr uint32_t kUnknownApplication = 2008;
constexpr uint32_t kUnknownBlock = 2009;
constexpr uint32_t kAccessDenied = 2010;
constexpr uint32_t kBlockLocked = 2011;
constexpr uint32_t kNotLocked = 2012;
constexpr uint32_t kInvalidBlockSize = 2013;
constexpr uint32_t kInsufficientSpace = 2014;
constexpr uint32_t kTooManyBlocks = 2015;
constexpr uint32_t kInvalidVisibility = 2016;
constexpr uint32_t kOutOfRange = 2017;
constexpr uint32_t kWriteLimitReached = 2018;
constexpr uint32_t kInvalidSelector = 2019;
constexpr uint32_t kInvalidScope = 2020;
constexpr uint32_t kUnknownGroup = 2021;
constexpr uint32_t kTooManyGroups = 2022;
constexpr uint32_t kTooManyMembers = 2023;
constexpr uint32_t kDeviceFailure = 2024;
}  // namespace status

struct DeviceStatusInfo {
  uint32_t code;
  const char* name;
  const char* sentence;
};

inline constexpr std::array<DeviceStatusInfo, 24> kDeviceStatuses = {{
    {status::kMalformedRequest, "MALFORMED_REQUEST",
     "The request is too short, its header or body length is inconsistent, or its size does not fit the command."},
    {status::kUnknownCommand, "UNKNOWN_COMMAND", "The device does not carry a command with this code."},
    {status::kRequestTooLarge, "REQUEST_TOO_LARGE", "The request is larger than 4160 bytes."},
    {status::kAuthenticationRefused, "AUTHENTICATION_REFUSED",
     "The request's digest matches none of the application's live registrations (or, for a registration, the "
     "keys derived from its identity)."},
    {status::kFingerprintMismatch, "FINGERPRINT_MISMATCH",
     "The registration's application fingerprint does not belong to its host identifier and identity strings."},
    {status::kSequenceReplayed, "SEQUENCE_REPLAYED",
     "The sequence number is not greater than the last one the device accepted for this registration."},
    {status::kInvalidName, "INVALID_NAME",
     "A name or identity string is longer than its limit, not well-formed UTF-8, or contains a NUL byte."},
    {status::kUnknownApplication, "UNKNOWN_APPLICATION", "No application with this identifier is registered."},
    {status::kUnknownBlock, "UNKNOWN_BLOCK", "No block with this handle exists that the caller may see."},
    {status::kAccessDenied, "ACCESS_DENIED",
     "The block or group belongs to another application and does not allow this to others."},
    {status::kBlockLocked, "BLOCK_LOCKED", "Another application holds the lock of this block."},
    {status::kNotLocked, "NOT_LOCKED", "The caller does not hold the lock of this block."},
    {status::kInvalidBlockSize, "INVALID_BLOCK_SIZE", "A block size of 0, or above the device's largest block."},
    {status::kInsufficientSpace, "INSUFFICIENT_SPACE", "The device has fewer bytes available than the block needs."},
    {status::kTooManyBlocks, "TOO_MANY_BLOCKS", "The device holds as many blocks as it can."},
    {status::kInvalidVisibility, "INVALID_VISIBILITY", "A visibility other than 0 (private), 1 (readable) or 2 (writable)."},
    {status::kOutOfRange, "OUT_OF_RANGE", "The write reaches past the end of the block."},
    {status::kWriteLimitReached, "WRITE_LIMIT_REACHED", "The block has been written as often as its write/erase limit allows."},
    {status::kInvalidSelector, "INVALID_SELECTOR", "The list selector names no list the device keeps."},
    {status::kInvalidScope, "INVALID_SCOPE", "A group scope other than 0 (application) or 1 (device)."},
    {status::kUnknownGroup, "UNKNOWN_GROUP", "No group with this handle exists in this scope that the caller may see."},
    {status::kTooManyGroups, "TOO_MANY_GROUPS", "The device holds as many permission groups as it can."},
    {status::kTooManyMembers, "TOO_MANY_MEMBERS", "The group would have more members than the device allows."},
    {status::kDeviceFailure, "DEVICE_FAILURE",
     "The device could not complete the command (its state store failed); nothing was changed."},
}};

// The entry for code, or null for a number the device never sends.
inline const DeviceStatusInfo* FindDeviceStatus(uint32_t code) {
  for (const DeviceStatusInfo& info : kDeviceStatuses) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

}  // namespace kivo::device
