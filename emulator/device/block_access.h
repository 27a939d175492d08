// Who may do what with a block. A block is seen by its owner and, unless it
// is private, by every application; it is changed (renamed, given another
// visibility, freed) only by its owner; it is written by its owner or, when
// writable, by anyone; and while one application holds its lock no other may
// write, rename, free, lock or re-declare it.
#pragma once

#include <cstdint>
#include <optional>

#include "device/state_store.h"

namespace kivo::device {

namespace visibility {
constexpr uint32_t kPrivate = 0;   // only the owner sees the block
constexpr uint32_t kReadable = 1;  // others list, describe, read and lock it
constexpr uint32_t kWritable = 2;  // others may also write it
}  // namespace visibility

// Attribute2 of a block: the visibility in bits 0..7 and these flags.
namespace attribute_flag {
constexpr uint32_t kLocked = 0x100;          // some application holds the lock
constexpr uint32_t kLockedByCaller = 0x200;  // the caller holds it
constexpr uint32_t kOwnedByCaller = 0x400;   // the caller owns the block
}  // namespace attribute_flag

bool IsValidVisibility(uint32_t value);

// The block, when it exists and application may see it.
std::optional<BlockRecord> FindVisibleBlock(StateStore& store, uint32_t handle, uint32_t application);

// Status of an owner-only change by application: kAccessDenied for another
// owner, kBlockLocked while another application holds the lock, else 0.
uint32_t CheckOwnerChange(const BlockRecord& block, uint32_t application);

// Status of a write by application: kAccessDenied unless it owns the block
// or the block is writable, kBlockLocked while another holds the lock.
uint32_t CheckWrite(const BlockRecord& block, uint32_t application);

uint32_t AttributeFlags(const BlockRecord& block, uint32_t application);

}  // namespace kivo::device
