// What the device's numbers mean, as far as kivo shows them to people. The
// library carries these words without interpreting them; their meaning is
// the device's (docs/emulator.md describes the emulated device's):
//  - a block is allocated with AllocationParameter1 = its size in bytes and
//    AllocationParameter2 = its visibility;
//  - a block's Attribute1 is its size, Attribute2 its visibility in bits 0..7
//    with the lock and ownership flags below;
//  - lists are read page by page: the selector (the last one for blocks) is
//    the index of the first entry, ListValue the number of entries in all;
//  - block lists select 0 = own blocks, 1 = every block the caller may see;
//  - group scope 0 = the application's own groups, 1 = device-wide groups.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kivo::cli {

// The statuses kivo-device (the emulator) puts in its responses, with the
// names and meanings it gives them. They are kivo-device's: a real device
// has its own statuses and documentation, and may give these numbers other
// meanings, so kivo always says whose names these are. kivo keeps its own
// copy rather than reading the emulator's sources: the tool is built against
// the public interface only (a test checks that the copy agrees).
namespace emulator_status {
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
}  // namespace emulator_status

struct EmulatorStatusWords {
  uint32_t code;
  const char* name;
  const char* sentence;
};

inline constexpr std::array<EmulatorStatusWords, 24> kEmulatorStatuses = {{
    {emulator_status::kMalformedRequest, "MALFORMED_REQUEST",
     "The request is too short, its header or body length is inconsistent, or its size does not fit the command."},
    {emulator_status::kUnknownCommand, "UNKNOWN_COMMAND", "The device does not carry a command with this code."},
    {emulator_status::kRequestTooLarge, "REQUEST_TOO_LARGE", "The request is larger than 4160 bytes."},
    {emulator_status::kAuthenticationRefused, "AUTHENTICATION_REFUSED",
     "The request's digest matches none of the application's live registrations (or, for a registration, the "
     "keys derived from its identity)."},
    {emulator_status::kFingerprintMismatch, "FINGERPRINT_MISMATCH",
     "The registration's application fingerprint does not belong to its host identifier and identity strings."},
    {emulator_status::kSequenceReplayed, "SEQUENCE_REPLAYED",
     "The sequence number is not greater than the last one the device accepted for this registration."},
    {emulator_status::kInvalidName, "INVALID_NAME",
     "A name or identity string is longer than its limit, not well-formed UTF-8, or contains a NUL byte."},
    {emulator_status::kUnknownApplication, "UNKNOWN_APPLICATION", "No application with this identifier is registered."},
    {emulator_status::kUnknownBlock, "UNKNOWN_BLOCK", "No block with this handle exists that the caller may see."},
    {emulator_status::kAccessDenied, "ACCESS_DENIED",
     "The block or group belongs to another application and does not allow this to others."},
    {emulator_status::kBlockLocked, "BLOCK_LOCKED", "Another application holds the lock of this block."},
    {emulator_status::kNotLocked, "NOT_LOCKED", "The caller does not hold the lock of this block."},
    {emulator_status::kInvalidBlockSize, "INVALID_BLOCK_SIZE", "A block size of 0, or above the device's largest block."},
    {emulator_status::kInsufficientSpace, "INSUFFICIENT_SPACE", "The device has fewer bytes available than the block needs."},
    {emulator_status::kTooManyBlocks, "TOO_MANY_BLOCKS", "The device holds as many blocks as it can."},
    {emulator_status::kInvalidVisibility, "INVALID_VISIBILITY", "A visibility other than 0 (private), 1 (readable) or 2 (writable)."},
    {emulator_status::kOutOfRange, "OUT_OF_RANGE", "The write reaches past the end of the block."},
    {emulator_status::kWriteLimitReached, "WRITE_LIMIT_REACHED", "The block has been written as often as its write/erase limit allows."},
    {emulator_status::kInvalidSelector, "INVALID_SELECTOR", "The list selector names no list the device keeps."},
    {emulator_status::kInvalidScope, "INVALID_SCOPE", "A group scope other than 0 (application) or 1 (device)."},
    {emulator_status::kUnknownGroup, "UNKNOWN_GROUP", "No group with this handle exists in this scope that the caller may see."},
    {emulator_status::kTooManyGroups, "TOO_MANY_GROUPS", "The device holds as many permission groups as it can."},
    {emulator_status::kTooManyMembers, "TOO_MANY_MEMBERS", "The group would have more members than the device allows."},
    {emulator_status::kDeviceFailure, "DEVICE_FAILURE",
     "The device could not complete the command (its state store failed); nothing was changed."},
}};

// The entry for code, or null for a number kivo-device never sends.
inline const EmulatorStatusWords* FindEmulatorStatus(uint32_t code) {
  for (const EmulatorStatusWords& words : kEmulatorStatuses) {
    if (words.code == code) return &words;
  }
  return nullptr;
}

constexpr uint32_t kVisibilityPrivate = 0;
constexpr uint32_t kVisibilityReadable = 1;
constexpr uint32_t kVisibilityWritable = 2;

constexpr uint32_t kVisibilityMask = 0xFF;
constexpr uint32_t kFlagLocked = 0x100;
constexpr uint32_t kFlagLockedByCaller = 0x200;
constexpr uint32_t kFlagOwnedByCaller = 0x400;

constexpr uint32_t kListOwnBlocks = 0;
constexpr uint32_t kListVisibleBlocks = 1;

constexpr uint32_t kScopeApplication = 0;
constexpr uint32_t kScopeDevice = 1;

// Largest number of entries one list page can carry (a 4160-byte message).
constexpr uint32_t kListPageCapacity = 1028;

// Name limits in UTF-8 bytes.
constexpr size_t kBlockNameLimit = 32;
constexpr size_t kGroupNameLimit = 16;
constexpr size_t kIdentityLimit = 64;

// "private", "readable", "writable", or the number.
std::string VisibilityName(uint32_t visibility);
// Accepts the three names or a number.
bool ParseVisibility(const std::string& text, uint32_t* visibility);

// "app" / "device" / the number, and back.
std::string ScopeName(uint32_t scope);
bool ParseScope(const std::string& text, uint32_t* scope);

}  // namespace kivo::cli
