// Block data: writes and reads of any length, carried as a series of chunk
// exchanges (commands 11 and 12), each its own authenticated request.
//
// A chunk fits one message of the session's MaxMessageSize, read afresh for
// every chunk, and never exceeds 4096 bytes; write chunks are also cut at
// every 4096-byte boundary of the block offset, read chunks are not. Write
// data goes from the caller's memory straight into the request buffer, read
// data from the response straight to its final place in the caller's buffer.
//
// There is no transaction around a transfer: the byte counter always holds
// the bytes of the chunks that succeeded, also when a later chunk fails.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/result.h"
#include "protocol/session.h"

namespace kivo::storage {

// One chunk's work on the transfer's session.
using ChunkStep = std::function<ResultCode(protocol::ApplicationSession* session)>;

// How a transfer reaches its session, once per chunk: runs step with the
// session after repeating the caller's library and handle checks, its lock
// held for that step only, or returns the checks' failure without running
// it. Between two steps another call on the handle, or its unregistration,
// may run; the transfer then ends with what the checks answer.
using SessionAccess = std::function<ResultCode(const ChunkStep& step)>;

constexpr uint32_t kChunkCeiling = 4096;
// Request bytes around write data (prefix, ApplicationId, handle, offset,
// length, digest) and response bytes around read data (prefix, status, the
// unread word, count, digest).
constexpr uint32_t kWriteChunkFraming = 48;
constexpr uint32_t kReadChunkFraming = 44;

// Largest chunk for the given limit, block offset and remaining count; 0 when
// maxMessageSize leaves no room for data.
uint32_t WriteChunkSize(uint32_t maxMessageSize, uint32_t offset, uint32_t remaining);
uint32_t ReadChunkSize(uint32_t maxMessageSize, uint32_t remaining);

// Writes size bytes from data at the block offset. The caller has checked the
// pointers, set *bytesWritten to 0 and refused a size of 0. Every chunk runs
// through access. Returns kInvalidParameter without sending when
// the range runs past the last block offset (offset + size above 2^32) or when
// the session's MaxMessageSize leaves no room for data (48 bytes or less);
// otherwise the first chunk's failure, unchanged.
ResultCode WriteBlock(const SessionAccess& access, uint32_t block, uint32_t offset, uint32_t size, const void* data,
                      uint32_t* bytesWritten);

// Reads up to size bytes at the block offset into buffer; the caller's checks
// are those of WriteBlock. Short chunks are continued right after the bytes
// received; a chunk with no data ends the read with kSuccess.
// kInvalidParameter as for writes,
// with no room for data at a MaxMessageSize of 44 bytes or less.
ResultCode ReadBlock(const SessionAccess& access, uint32_t block, uint32_t offset, uint32_t size, void* buffer,
                     uint32_t* bytesRead);

}  // namespace kivo::storage
