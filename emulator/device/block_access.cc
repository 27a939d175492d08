// Access rules of blocks.
#include "device/block_access.h"

#include "device/statuses.h"

namespace kivo::device {

namespace {
bool LockedByOther(const BlockRecord& block, uint32_t application) {
  return block.lockedBy != 0 && block.lockedBy != application;
}
}  // namespace

bool IsValidVisibility(uint32_t value) { return value <= visibility::kWritable; }

std::optional<BlockRecord> FindVisibleBlock(StateStore& store, uint32_t handle, uint32_t application) {
  std::optional<BlockRecord> block = store.GetBlock(handle);
  if (!block || (block->owner != application && block->visibility == visibility::kPrivate)) return std::nullopt;
  return block;
}

uint32_t CheckOwnerChange(const BlockRecord& block, uint32_t application) {
  if (block.owner != application) return status::kAccessDenied;
  if (LockedByOther(block, application)) return status::kBlockLocked;
  return status::kSuccess;
}

uint32_t CheckWrite(const BlockRecord& block, uint32_t application) {
  if (block.owner != application && block.visibility != visibility::kWritable) return status::kAccessDenied;
  if (LockedByOther(block, application)) return status::kBlockLocked;
  return status::kSuccess;
}

uint32_t AttributeFlags(const BlockRecord& block, uint32_t application) {
  uint32_t flags = block.visibility & 0xFF;
  if (block.lockedBy != 0) flags |= attribute_flag::kLocked;
  if (block.lockedBy == application) flags |= attribute_flag::kLockedByCaller;
  if (block.owner == application) flags |= attribute_flag::kOwnedByCaller;
  return flags;
}

}  // namespace kivo::device
