// Single block write and read chunks.
#include "storage/block_data.h"

#include <algorithm>

#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/exchange_shapes.h"
#include "protocol/standard_exchange.h"

namespace kivo::storage {

using protocol::ExchangeFor;
using protocol::kResultsOffset;
using protocol::RequestLayout;
using protocol::RunPlain;

namespace {

constexpr uint64_t kOffsetSpace = 1ull << 32;

}  // namespace

bool RangeFits(uint32_t offset, uint32_t size) { return uint64_t{offset} + size <= kOffsetSpace; }

uint32_t WriteChunkSize(uint32_t maxMessageSize, uint32_t offset, uint32_t remaining) {
  if (maxMessageSize <= kWriteChunkFraming) return 0;
  const uint32_t toBoundary = kChunkCeiling - offset % kChunkCeiling;
  return std::min({remaining, maxMessageSize - kWriteChunkFraming, kChunkCeiling, toBoundary});
}

uint32_t ReadChunkSize(uint32_t maxMessageSize, uint32_t remaining) {
  if (maxMessageSize <= kReadChunkFraming) return 0;
  return std::min({remaining, maxMessageSize - kReadChunkFraming, kChunkCeiling});
}

ResultCode WriteChunk(protocol::ApplicationSession* session, uint32_t block, uint32_t offset, uint32_t remaining,
                      const uint8_t* data, uint32_t* moved) {
  *moved = 0;
  const uint32_t chunk = WriteChunkSize(session->MaxMessageSize, offset, remaining);
  if (chunk == 0) return kInvalidParameter;
  const ResultCode result =
      RunPlain(session, protocol::command::kWriteBlock, RequestLayout(block, offset, chunk).WithData(data, chunk));
  if (result == kSuccess) *moved = chunk;
  return result;
}

ResultCode ReadChunk(protocol::ApplicationSession* session, uint32_t block, uint32_t offset, uint32_t remaining,
                     uint8_t* buffer, uint32_t* moved) {
  *moved = 0;
  const uint32_t wanted = ReadChunkSize(session->MaxMessageSize, remaining);
  if (wanted == 0) return kInvalidParameter;
  uint32_t received = 0;
  const RequestLayout request(block, offset, wanted);
  protocol::ExchangeSpec exchange = ExchangeFor(protocol::command::kReadBlock, request);
  exchange.expectedResponseSize = protocol::DataResponseSize;
  exchange.copyResults = [&](base::ByteView response) {
    uint32_t announced = 0;
    response.U32At(kResultsOffset, &announced);
    // Bytes beyond the request are not the caller's: they are left out.
    const uint32_t kept = std::min(announced, wanted);
    if (!response.CopyOut(kResultsOffset + 4, buffer, kept)) return kGeneralFailure;
    received = kept;
    return kSuccess;
  };
  const ResultCode result = protocol::RunExchange(session, exchange);
  if (result == kSuccess) *moved = received;
  return result;
}

}  // namespace kivo::storage
