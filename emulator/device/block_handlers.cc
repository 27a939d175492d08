// Block allocation and attributes: allocate, list, describe, free, rename,
// change visibility, and the write/erase limit.
#include "device/block_access.h"
#include "device/handlers.h"
#include "device/message_reader.h"
#include "device/statuses.h"
#include "protocol/wire_string.h"

namespace kivo::device {

namespace {

constexpr uint32_t kListOwn = 0;      // ListSelector1: the caller's own blocks
constexpr uint32_t kListVisible = 1;  // ListSelector1: every block the caller may see

}  // namespace

// AllocationParameter1 = size in bytes, AllocationParameter2 = initial
// visibility. The data starts zero-filled.
CommandResult AllocateBlock(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t size = 0;
  uint32_t visible = 0;
  std::string name;
  if (!in.U32(&size) || !in.U32(&visible) || !in.WireString(&name) || !in.AtEnd()) {
    return Refuse(status::kMalformedRequest);
  }
  ctx.log.params["size"] = size;
  ctx.log.params["visibility"] = visible;
  ctx.log.params["nameLength"] = static_cast<uint32_t>(name.size());
  if (!IsValidName(name, protocol::kBlockNameLimit)) return Refuse(status::kInvalidName);
  if (size == 0 || size > ctx.config.maxBlockSize) return Refuse(status::kInvalidBlockSize);
  if (!IsValidVisibility(visible)) return Refuse(status::kInvalidVisibility);
  if (ctx.store.CountAllBlocks() >= ctx.config.maxBlocks) return Refuse(status::kTooManyBlocks);
  if (ctx.store.AllocatedBytes() + size > ctx.config.capacityBytes) return Refuse(status::kInsufficientSpace);

  BlockRecord block;
  block.owner = ctx.application;
  block.name = name;
  block.size = size;
  block.visibility = visible;
  block.writeLimit = ctx.config.writeEraseLimit;
  const uint32_t handle = ctx.store.AddBlock(block);
  ctx.log.params["block"] = handle;
  CommandResult r = Succeed();
  r.body.U32(handle);
  return r;
}

// ListSelector1: 0 the caller's own blocks, 1 every block it may see (its own
// and the non-private blocks of others). ListSelector2: index of the first
// block to list. ListValue: number of blocks of that selection. Handle order.
CommandResult ListBlocks(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t which = 0;
  uint32_t start = 0;
  if (!in.U32(&which) || !in.U32(&start) || !in.AtEnd()) return Refuse(status::kMalformedRequest);
  ctx.log.params["selector"] = which;
  ctx.log.params["selector2"] = start;
  if (which != kListOwn && which != kListVisible) return Refuse(status::kInvalidSelector);
  const bool others = which == kListVisible;
  return ListResult(ctx.store.CountBlocks(ctx.application, others),
                    ctx.store.ListBlocks(ctx.application, others, start, kMaxListEntries));
}

// Attribute1 = size in bytes; Attribute2 = visibility with the flags of
// block_access.h; then the name.
CommandResult DescribeBlock(CommandContext& ctx) {
  uint32_t handle = 0;
  if (!ReadOnlyWord(ctx, "block", &handle)) return Refuse(status::kMalformedRequest);
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  CommandResult r = Succeed();
  r.body.U32(block->size);
  r.body.U32(AttributeFlags(*block, ctx.application));
  r.body.WireString(block->name);
  return r;
}

CommandResult DeallocateBlock(CommandContext& ctx) {
  uint32_t handle = 0;
  if (!ReadOnlyWord(ctx, "block", &handle)) return Refuse(status::kMalformedRequest);
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  if (uint32_t s = CheckOwnerChange(*block, ctx.application)) return Refuse(s);
  ctx.store.RemoveBlock(handle);
  return Succeed();
}

CommandResult RenameBlock(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t handle = 0;
  std::string name;
  if (!in.U32(&handle) || !in.WireString(&name) || !in.AtEnd()) return Refuse(status::kMalformedRequest);
  ctx.log.params["block"] = handle;
  ctx.log.params["nameLength"] = static_cast<uint32_t>(name.size());
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  if (uint32_t s = CheckOwnerChange(*block, ctx.application)) return Refuse(s);
  if (!IsValidName(name, protocol::kBlockNameLimit)) return Refuse(status::kInvalidName);
  ctx.store.SetBlockName(handle, name);
  return Succeed();
}

CommandResult SetBlockVisibility(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t handle = 0;
  uint32_t visible = 0;
  if (!in.U32(&handle) || !in.U32(&visible) || !in.AtEnd()) return Refuse(status::kMalformedRequest);
  ctx.log.params["block"] = handle;
  ctx.log.params["visibility"] = visible;
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  if (uint32_t s = CheckOwnerChange(*block, ctx.application)) return Refuse(s);
  if (!IsValidVisibility(visible)) return Refuse(status::kInvalidVisibility);
  ctx.store.SetBlockVisibility(handle, visible);
  return Succeed();
}

// The limit at offset 28; the word at 24 carries the writes used so far.
CommandResult BlockWriteEraseLimit(CommandContext& ctx) {
  uint32_t handle = 0;
  if (!ReadOnlyWord(ctx, "block", &handle)) return Refuse(status::kMalformedRequest);
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  CommandResult r = Succeed(block->writes);
  r.body.U32(block->writeLimit);
  return r;
}

}  // namespace kivo::device
