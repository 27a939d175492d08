// Block data: the single chunk exchanges (commands 11 and 12) of which a
// write or a read of any length is made, each its own authenticated request.
// The loop over the chunks is the caller's (api/blocks.cc): it repeats the
// library and handle checks and takes the session's lock for every chunk, so
// these functions see one chunk and one locked session at a time.
//
// A chunk fits one message of the session's MaxMessageSize, read afresh for
// every chunk, and never exceeds 4096 bytes; write chunks are also cut at
// every 4096-byte boundary of the block offset, read chunks are not. Write
// data goes from the caller's memory straight into the request buffer, read
// data from the response straight to its final place in the caller's buffer.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::storage {

constexpr uint32_t kChunkCeiling = 4096;
// Request bytes around write data (prefix, ApplicationId, handle, offset,
// length, digest) and response bytes around read data (prefix, status, the
// unread word, count, digest).
constexpr uint32_t kWriteChunkFraming = 48;
constexpr uint32_t kReadChunkFraming = 44;

// Whether size bytes from the block offset stay within the u32 offsets; a
// range past the last one would wrap to the start of the block and overwrite
// (or read back) other data. A transfer that fails this sends nothing and
// returns kInvalidParameter.
bool RangeFits(uint32_t offset, uint32_t size);

// Largest chunk for the given limit, block offset and remaining count; 0 when
// maxMessageSize leaves no room for data.
uint32_t WriteChunkSize(uint32_t maxMessageSize, uint32_t offset, uint32_t remaining);
uint32_t ReadChunkSize(uint32_t maxMessageSize, uint32_t remaining);

// Both chunk functions take a live session whose lock the caller holds, with
// the library and handle checks repeated for this chunk, and 0 < remaining
// within a range that fits. *moved is 0 unless the result is kSuccess.

// Writes the next chunk of the remaining bytes at data to the block offset;
// on kSuccess *moved is the chunk's size, never 0. kInvalidParameter without
// sending when the session's MaxMessageSize leaves no room for data (48 bytes
// or less); otherwise the exchange's result, unchanged.
ResultCode WriteChunk(protocol::ApplicationSession* session, uint32_t block, uint32_t offset, uint32_t remaining,
                      const uint8_t* data, uint32_t* moved);

// Reads the next chunk, up to the remaining count, at the block offset into
// buffer; on kSuccess *moved is the bytes the device sent, at most the chunk
// asked for (any beyond are not the caller's and are left out). A short chunk
// is continued right after the bytes received; a chunk with no data (*moved
// 0) ends the read with kSuccess. kInvalidParameter as for writes, with no
// room for data at a MaxMessageSize of 44 bytes or less.
ResultCode ReadChunk(protocol::ApplicationSession* session, uint32_t block, uint32_t offset, uint32_t remaining,
                     uint8_t* buffer, uint32_t* moved);

}  // namespace kivo::storage
