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

#include <cstdint>
#include <string>

namespace kivo::cli {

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
