// The exported block functions: each checks its arguments in the documented
// order (after the library and handle checks), hands the work to the storage
// layer and lets no exception out.
#include "storage/blocks.h"

#include "api/boundary.h"
#include "api/session_access.h"
#include "kivolib.h"
#include "protocol/wire_string.h"
#include "storage/block_data.h"

using namespace kivo;
using api::WithSession;
using protocol::ApplicationSession;

namespace {

bool IsValidBlockName(const CountedString* name) {
  return protocol::ValidateCountedString(name, true, protocol::kBlockNameLimit);
}

// A write or a read: the counter and the caller's memory must be there; the
// counter is then reset, before a size of 0 is refused, so that it reads 0
// after every refusal that got that far. The transfer takes the session's
// lock for each chunk, through the same checks, so the ones here leave it
// alone.
template <typename Memory>
uint32_t Transfer(ResultCode (*run)(const storage::SessionAccess&, uint32_t, uint32_t, uint32_t, Memory, uint32_t*),
                  ApplicationHandle handle, uint32_t block, uint32_t offset, uint32_t size, uint32_t* counter,
                  Memory memory) {
  return api::Guard([&]() -> ResultCode {
    const ResultCode result = api::CheckSession(handle);
    if (result != kSuccess) return result;
    if (counter == nullptr || memory == nullptr) return kInvalidParameter;
    *counter = 0;
    if (size == 0) return kInvalidParameter;
    const storage::SessionAccess eachChunk = [handle](const storage::ChunkStep& step) {
      return WithSession(handle, step);
    };
    return run(eachChunk, block, offset, size, memory, counter);
  });
}

}  // namespace

extern "C" KIVOLIB_API uint32_t KIVOLIB_AllocateBlock(ApplicationHandle handle, uint32_t allocationParameter1,
                                                      uint32_t allocationParameter2, const CountedString* blockName,
                                                      uint32_t* blockHandle) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return IsValidBlockName(blockName) && blockHandle != nullptr; },
        [&](ApplicationSession* s) {
          return storage::AllocateBlock(s, allocationParameter1, allocationParameter2, blockName, blockHandle);
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetAllocatedBlocks(ApplicationHandle handle, uint32_t listSelector1,
                                                           uint32_t listSelector2, uint32_t* listValue,
                                                           uint32_t* blockCount, uint32_t* blockHandles) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return listValue != nullptr && blockCount != nullptr && blockHandles != nullptr; },
        [&](ApplicationSession* s) {
          return storage::GetAllocatedBlocks(s, listSelector1, listSelector2, listValue, blockCount, blockHandles);
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetBlockAttributes(ApplicationHandle handle, uint32_t block,
                                                           BlockAttributes** attributes) {
  return api::Guard([&] {
    BlockAttributes* record = nullptr;  // read once through attributes
    auto checks = [&] {
      if (attributes == nullptr) return false;
      record = *attributes;
      return record != nullptr && api::IsUsableNameRecord(record->BlockName);
    };
    return WithSession(handle, checks,
                       [&](ApplicationSession* s) { return storage::GetBlockAttributes(s, block, record); });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetBlockName(ApplicationHandle handle, uint32_t block,
                                                     const CountedString* blockName) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return IsValidBlockName(blockName); },
        [&](ApplicationSession* s) { return storage::SetBlockName(s, block, blockName); });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetBlockVisibility(ApplicationHandle handle, uint32_t block,
                                                           uint32_t visibility) {
  return api::Guard([&] {
    return WithSession(handle,
                       [&](ApplicationSession* s) { return storage::SetBlockVisibility(s, block, visibility); });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetBlockWriteEraseLimit(ApplicationHandle handle, uint32_t block,
                                                                uint32_t* writeEraseLimit) {
  return api::Guard([&] {
    return WithSession(
        handle, [&] { return writeEraseLimit != nullptr; },
        [&](ApplicationSession* s) { return storage::GetBlockWriteEraseLimit(s, block, writeEraseLimit); });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_DeallocateBlock(ApplicationHandle handle, uint32_t block) {
  return api::Guard(
      [&] { return WithSession(handle, [&](ApplicationSession* s) { return storage::DeallocateBlock(s, block); }); });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_WriteBlock(ApplicationHandle handle, uint32_t block, uint32_t offset,
                                                   uint32_t size, uint32_t* bytesWritten, const void* data) {
  return Transfer(storage::WriteBlock, handle, block, offset, size, bytesWritten, data);
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_ReadBlock(ApplicationHandle handle, uint32_t block, uint32_t offset,
                                                  uint32_t size, uint32_t* bytesRead, void* readBuffer) {
  return Transfer(storage::ReadBlock, handle, block, offset, size, bytesRead, readBuffer);
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_LockBlock(ApplicationHandle handle, uint32_t block) {
  return api::Guard(
      [&] { return WithSession(handle, [&](ApplicationSession* s) { return storage::LockBlock(s, block); }); });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_UnlockBlock(ApplicationHandle handle, uint32_t block) {
  return api::Guard(
      [&] { return WithSession(handle, [&](ApplicationSession* s) { return storage::UnlockBlock(s, block); }); });
}
