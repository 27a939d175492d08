// Block allocation, attributes and locking: each a single exchange whose
// message shape comes from protocol/exchange_shapes.h.
#include "storage/blocks.h"

#include "protocol/command_table.h"
#include "protocol/exchange_shapes.h"

namespace kivo::storage {

using protocol::RequestLayout;
using protocol::RunPlain;
using protocol::RunList;
using protocol::RunAttributes;

namespace command = protocol::command;

ResultCode AllocateBlock(protocol::ApplicationSession* session, uint32_t allocationParameter1,
                         uint32_t allocationParameter2, const CountedString* blockName, uint32_t* blockHandle) {
  return RunPlain(session, command::kAllocateBlock,
                  RequestLayout(allocationParameter1, allocationParameter2).WithName(blockName), blockHandle);
}

ResultCode GetAllocatedBlocks(protocol::ApplicationSession* session, uint32_t listSelector1, uint32_t listSelector2,
                              uint32_t* listValue, uint32_t* blockCount, uint32_t* blockHandles) {
  return RunList(session, command::kGetAllocatedBlocks, RequestLayout(listSelector1, listSelector2), listValue,
                 blockCount, blockHandles);
}

ResultCode GetBlockAttributes(protocol::ApplicationSession* session, uint32_t block, BlockAttributes* record) {
  return RunAttributes(session, command::kGetBlockAttributes, RequestLayout(block), kBlockAttributeDataLimit,
                       {&record->Attribute1, &record->Attribute2}, &record->BlockName);
}

ResultCode SetBlockName(protocol::ApplicationSession* session, uint32_t block, const CountedString* blockName) {
  return RunPlain(session, command::kSetBlockName, RequestLayout(block).WithName(blockName));
}

ResultCode SetBlockVisibility(protocol::ApplicationSession* session, uint32_t block, uint32_t visibility) {
  return RunPlain(session, command::kSetBlockVisibility, RequestLayout(block, visibility));
}

ResultCode GetBlockWriteEraseLimit(protocol::ApplicationSession* session, uint32_t block, uint32_t* writeEraseLimit) {
  return RunPlain(session, command::kGetBlockWriteEraseLimit, RequestLayout(block), writeEraseLimit);
}

ResultCode DeallocateBlock(protocol::ApplicationSession* session, uint32_t block) {
  return RunPlain(session, command::kDeallocateBlock, RequestLayout(block));
}

ResultCode LockBlock(protocol::ApplicationSession* session, uint32_t block) {
  return RunPlain(session, command::kLockBlock, RequestLayout(block));
}

ResultCode UnlockBlock(protocol::ApplicationSession* session, uint32_t block) {
  return RunPlain(session, command::kUnlockBlock, RequestLayout(block));
}

}  // namespace kivo::storage
