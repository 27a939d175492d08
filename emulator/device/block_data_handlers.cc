// Block data and locking: chunk writes and reads, lock and unlock.
#include "device/block_access.h"
#include "device/handlers.h"
#include "device/message_reader.h"
#include "device/statuses.h"

namespace kivo::device {

namespace {
// Largest chunk one read answers: with it the response is 44 + 4096 bytes.
constexpr uint32_t kMaxReadChunk = 4096;

// Reads the block handle, offset and length that both transfers start with.
bool ReadSpan(CommandContext& ctx, ParamReader& in, uint32_t* handle, uint32_t* offset, uint32_t* length) {
  if (!in.U32(handle) || !in.U32(offset) || !in.U32(length)) return false;
  ctx.log.params["block"] = *handle;
  ctx.log.params["offset"] = *offset;
  ctx.log.params["length"] = *length;
  return true;
}
}  // namespace

// The chunk must lie inside the block; every accepted chunk of at least one
// byte counts one write against the block's write/erase limit.
CommandResult WriteBlock(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t handle = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  base::ByteView data;
  if (!ReadSpan(ctx, in, &handle, &offset, &length) || !in.Bytes(length, &data) || !in.AtEnd()) {
    return Refuse(status::kMalformedRequest);
  }
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  if (uint32_t s = CheckWrite(*block, ctx.application)) return Refuse(s);
  if (static_cast<uint64_t>(offset) + length > block->size) return Refuse(status::kOutOfRange);
  if (length == 0) return Succeed();
  if (block->writes >= block->writeLimit) return Refuse(status::kWriteLimitReached);
  ctx.store.WriteBlockData(handle, offset, data.data(), length);
  ctx.store.SetBlockWrites(handle, block->writes + 1);
  return Succeed();
}

// Answers min(requested, 4096, bytes left after offset) bytes: 0 at or past
// the end of the block. Reading does not count against the limit.
CommandResult ReadBlock(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t handle = 0;
  uint32_t offset = 0;
  uint32_t wanted = 0;
  if (!ReadSpan(ctx, in, &handle, &offset, &wanted) || !in.AtEnd()) return Refuse(status::kMalformedRequest);
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  uint32_t n = offset >= block->size ? 0 : block->size - offset;
  if (n > wanted) n = wanted;
  if (n > kMaxReadChunk) n = kMaxReadChunk;
  if (ctx.fault != nullptr && ctx.fault->kind == FaultKind::kShortRead && n > ctx.fault->value) n = ctx.fault->value;
  std::vector<uint8_t> bytes = ctx.store.ReadBlockData(handle, offset, n);
  ctx.log.params["count"] = n;
  CommandResult r = Succeed();
  r.body.U32(n);
  r.body.Bytes(bytes.data(), bytes.size());
  return r;
}

// Any application that may see the block may lock it; locking a block one
// already holds succeeds (locks do not nest: one unlock releases it). Locks
// belong to the application and outlive its registrations.
CommandResult LockBlock(CommandContext& ctx) {
  uint32_t handle = 0;
  if (!ReadOnlyWord(ctx, "block", &handle)) return Refuse(status::kMalformedRequest);
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  if (block->lockedBy != 0 && block->lockedBy != ctx.application) return Refuse(status::kBlockLocked);
  if (block->lockedBy != ctx.application) ctx.store.SetBlockLock(handle, ctx.application);
  return Succeed();
}

// Only the lock holder unlocks.
CommandResult UnlockBlock(CommandContext& ctx) {
  uint32_t handle = 0;
  if (!ReadOnlyWord(ctx, "block", &handle)) return Refuse(status::kMalformedRequest);
  std::optional<BlockRecord> block = FindVisibleBlock(ctx.store, handle, ctx.application);
  if (!block) return Refuse(status::kUnknownBlock);
  if (block->lockedBy != ctx.application) return Refuse(status::kNotLocked);
  ctx.store.SetBlockLock(handle, 0);
  return Succeed();
}

}  // namespace kivo::device
