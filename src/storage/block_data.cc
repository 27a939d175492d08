// Chunked block writes and reads.
#include "storage/block_data.h"

#include <algorithm>

#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/standard_exchange.h"
#include "protocol/exchange_shapes.h"

namespace kivo::storage {

using protocol::RequestLayout;
using protocol::RunPlain;
using protocol::kResultsOffset;
using protocol::ExchangeFor;

namespace {

constexpr uint64_t kOffsetSpace = 1ull << 32;

// Offsets are u32: a range past the last one would wrap to the start of the
// block and overwrite (or read back) other data.
bool RangeFits(uint32_t offset, uint32_t size) { return uint64_t{offset} + size <= kOffsetSpace; }

}  // namespace

uint32_t WriteChunkSize(uint32_t maxMessageSize, uint32_t offset, uint32_t remaining) {
  if (maxMessageSize <= kWriteChunkFraming) return 0;
  const uint32_t toBoundary = kChunkCeiling - offset % kChunkCeiling;
  return std::min({remaining, maxMessageSize - kWriteChunkFraming, kChunkCeiling, toBoundary});
}

uint32_t ReadChunkSize(uint32_t maxMessageSize, uint32_t remaining) {
  if (maxMessageSize <= kReadChunkFraming) return 0;
  return std::min({remaining, maxMessageSize - kReadChunkFraming, kChunkCeiling});
}

ResultCode WriteBlock(const SessionAccess& access, uint32_t block, uint32_t offset, uint32_t size, const void* data,
                      uint32_t* bytesWritten) {
  if (!RangeFits(offset, size)) return kInvalidParameter;
  const auto* next = static_cast<const uint8_t*>(data);
  uint32_t remaining = size;
  while (remaining != 0) {
    uint32_t chunk = 0;
    const ResultCode result = access([&](protocol::ApplicationSession* session) {
      chunk = WriteChunkSize(session->MaxMessageSize, offset, remaining);
      if (chunk == 0) return kInvalidParameter;
      return RunPlain(session, protocol::command::kWriteBlock,
                      RequestLayout(block, offset, chunk).WithData(next, chunk));
    });
    if (result != kSuccess) return result;
    *bytesWritten += chunk;
    offset += chunk;
    next += chunk;
    remaining -= chunk;
  }
  return kSuccess;
}

ResultCode ReadBlock(const SessionAccess& access, uint32_t block, uint32_t offset, uint32_t size, void* buffer,
                     uint32_t* bytesRead) {
  if (!RangeFits(offset, size)) return kInvalidParameter;
  auto* next = static_cast<uint8_t*>(buffer);
  uint32_t remaining = size;
  while (remaining != 0) {
    uint32_t received = 0;
    const ResultCode result = access([&](protocol::ApplicationSession* session) {
      const uint32_t wanted = ReadChunkSize(session->MaxMessageSize, remaining);
      if (wanted == 0) return kInvalidParameter;
      const RequestLayout request(block, offset, wanted);
      protocol::ExchangeSpec exchange = ExchangeFor(protocol::command::kReadBlock, request);
      exchange.expectedResponseSize = protocol::DataResponseSize;
      exchange.copyResults = [&](base::ByteView response) {
        uint32_t announced = 0;
        response.U32At(kResultsOffset, &announced);
        // Bytes beyond the request are not the caller's: they are left out.
        const uint32_t kept = std::min(announced, wanted);
        if (!response.CopyOut(kResultsOffset + 4, next, kept)) return kGeneralFailure;
        received = kept;
        return kSuccess;
      };
      return protocol::RunExchange(session, exchange);
    });
    if (result != kSuccess) return result;
    if (received == 0) return kSuccess;  // the device has no more data here
    *bytesRead += received;
    offset += received;
    next += received;
    remaining -= received;
  }
  return kSuccess;
}

}  // namespace kivo::storage
