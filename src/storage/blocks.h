// Block allocation and attributes, and block locking: the block commands that
// are one exchange each. Every function takes a session its caller found live
// and arguments its caller checked; results reach the caller's outputs only
// on success (GetBlockAttributes: see there).
//
// The library gives block handles, attribute words, visibility values and
// list selectors no meaning of its own: it carries them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivolib.h"
#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::storage {

// Attribute data: two words and the longest name, 4 + 4 + 2 + 32.
constexpr size_t kBlockAttributeDataLimit = 42;

// Command 7. *blockHandle receives the new block's handle.
ResultCode AllocateBlock(protocol::ApplicationSession* session, uint32_t allocationParameter1,
                         uint32_t allocationParameter2, const CountedString* blockName, uint32_t* blockHandle);

// Command 8. *blockCount is the capacity of blockHandles on entry and the
// number of handles written on success; a longer list is cut, not refused.
ResultCode GetAllocatedBlocks(protocol::ApplicationSession* session, uint32_t listSelector1, uint32_t listSelector2,
                              uint32_t* listValue, uint32_t* blockCount, uint32_t* blockHandles);

// Command 9. Fills both attribute words and the record's name. A name that
// does not fit the record's buffer (or no buffer) gives kBufferTooSmall with the words
// already written and Length unchanged; attribute data above 42 bytes gives
// kBufferTooSmall and a record that runs past the response kGeneralFailure, both writing nothing.
ResultCode GetBlockAttributes(protocol::ApplicationSession* session, uint32_t block, BlockAttributes* record);

ResultCode SetBlockName(protocol::ApplicationSession* session, uint32_t block, const CountedString* blockName);
ResultCode SetBlockVisibility(protocol::ApplicationSession* session, uint32_t block, uint32_t visibility);
ResultCode GetBlockWriteEraseLimit(protocol::ApplicationSession* session, uint32_t block, uint32_t* writeEraseLimit);
ResultCode DeallocateBlock(protocol::ApplicationSession* session, uint32_t block);

// Commands 14 and 15. The library keeps no record of which blocks are locked;
// what a lock protects is the device's business.
ResultCode LockBlock(protocol::ApplicationSession* session, uint32_t block);
ResultCode UnlockBlock(protocol::ApplicationSession* session, uint32_t block);

}  // namespace kivo::storage
