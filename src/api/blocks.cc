// The exported block functions: each checks its arguments in the documented
// order (after the library and handle checks), hands the work to the storage
// layer and lets no exception out. The writes and reads of block data run
// their loop over chunks here, one storage chunk exchange at a time.
#include "storage/blocks.h"

#include "api/boundary.h"
#include "api/session_access.h"
#include "api/utf8_text.h"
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

// One chunk's step of a transfer: a storage::WriteChunk or ReadChunk.
template <typename Byte>
using ChunkExchange = ResultCode (*)(ApplicationSession* session, uint32_t block, uint32_t offset, uint32_t remaining,
                                     Byte* memory, uint32_t* moved);

// A write or a read of any length, as a series of chunk exchanges, each its
// own authenticated request.
//
// The counter and the caller's memory must be there; the counter is then
// reset, before a size of 0 is refused, so that it reads 0 after every
// refusal that got that far. A range past the last block offset is refused
// with kInvalidParameter before anything is sent.
//
// Every chunk repeats the library and handle checks and takes the session's
// lock for its own exchange only: between two chunks another call on the
// handle, or its unregistration, may run, and the transfer then ends with
// what the checks answer. There is no transaction around a transfer: the
// counter always holds the bytes of the chunks that succeeded, also when a
// later chunk fails, and the first failure is returned unchanged. A chunk
// that moves no bytes (a read the device has no more data for) ends the
// transfer with kSuccess.
template <typename Byte>
uint32_t Transfer(ChunkExchange<Byte> exchange, ApplicationHandle handle, uint32_t block, uint32_t offset,
                  uint32_t size, uint32_t* counter, Byte* memory) {
  return api::Guard([&]() -> ResultCode {
    const ResultCode checked = api::CheckSession(handle);
    if (checked != kSuccess) return checked;
    if (counter == nullptr || memory == nullptr) return kInvalidParameter;
    *counter = 0;
    if (size == 0) return kInvalidParameter;
    if (!storage::RangeFits(offset, size)) return kInvalidParameter;
    uint32_t remaining = size;
    while (remaining != 0) {
      uint32_t moved = 0;
      const ResultCode result = WithSession(
          handle, [&](ApplicationSession* s) { return exchange(s, block, offset, remaining, memory, &moved); });
      if (result != kSuccess) return result;
      if (moved == 0) return kSuccess;
      *counter += moved;
      offset += moved;
      memory += moved;
      remaining -= moved;
    }
    return kSuccess;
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

extern "C" KIVOLIB_API uint32_t KIVOLIB_AllocateBlockUtf8(ApplicationHandle handle, uint32_t allocationParameter1,
                                                          uint32_t allocationParameter2, const char* blockName,
                                                          uint32_t* blockHandle) {
  return api::Guard([&] {
    const api::Utf8Input name(blockName);
    return KIVOLIB_AllocateBlock(handle, allocationParameter1, allocationParameter2, name.Counted(), blockHandle);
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

// Missing words give the original a null record, which it refuses where it
// checks the record. The original's record has room for any name, so its
// words come back whenever it succeeds, and are written also when the name
// then does not fit the caller's buffer (4104), as the original does.
extern "C" KIVOLIB_API uint32_t KIVOLIB_GetBlockAttributesUtf8(ApplicationHandle handle, uint32_t block,
                                                               uint32_t* attribute1, uint32_t* attribute2,
                                                               char* blockName, uint32_t capacity) {
  return api::Guard([&]() -> ResultCode {
    api::Utf8Output name;
    BlockAttributes attributes{0, 0, name.Room()};
    BlockAttributes* record = attribute1 != nullptr && attribute2 != nullptr ? &attributes : nullptr;
    const ResultCode result = KIVOLIB_GetBlockAttributes(handle, block, &record);
    if (result != kSuccess) return result;
    *attribute1 = attributes.Attribute1;
    *attribute2 = attributes.Attribute2;
    name.Take(attributes.BlockName);
    return name.Deliver(blockName, capacity);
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

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetBlockNameUtf8(ApplicationHandle handle, uint32_t block,
                                                         const char* blockName) {
  return api::Guard([&] {
    const api::Utf8Input name(blockName);
    return KIVOLIB_SetBlockName(handle, block, name.Counted());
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
  return Transfer(storage::WriteChunk, handle, block, offset, size, bytesWritten, static_cast<const uint8_t*>(data));
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_ReadBlock(ApplicationHandle handle, uint32_t block, uint32_t offset,
                                                  uint32_t size, uint32_t* bytesRead, void* readBuffer) {
  return Transfer(storage::ReadChunk, handle, block, offset, size, bytesRead, static_cast<uint8_t*>(readBuffer));
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_LockBlock(ApplicationHandle handle, uint32_t block) {
  return api::Guard(
      [&] { return WithSession(handle, [&](ApplicationSession* s) { return storage::LockBlock(s, block); }); });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_UnlockBlock(ApplicationHandle handle, uint32_t block) {
  return api::Guard(
      [&] { return WithSession(handle, [&](ApplicationSession* s) { return storage::UnlockBlock(s, block); }); });
}
