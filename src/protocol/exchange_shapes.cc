// The shared request and response shapes of the block and group commands.
#include "protocol/exchange_shapes.h"

#include "base/bytes.h"
#include "protocol/wire_string.h"

namespace kivo::protocol {

using base::ByteView;
using protocol::ExchangeSpec;
using protocol::MessageBuffer;

namespace {
uint32_t ReceivedSize(base::ByteView response) { return static_cast<uint32_t>(response.size()); }
}  // namespace

void RequestLayout::AppendTo(MessageBuffer& buffer) const {
  for (size_t i = 0; i < wordCount_; ++i) buffer.AppendU32(words_[i]);
  if (name_ != nullptr) protocol::WriteWireString(buffer, name_);
  if (dataSize_ != 0) buffer.Append(data_, dataSize_);
}

ExchangeSpec ExchangeFor(protocol::CommandIndex index, const RequestLayout& request) {
  ExchangeSpec exchange;
  exchange.index = index;
  exchange.appendParameters = [&request](MessageBuffer& buffer) { request.AppendTo(buffer); };
  return exchange;
}

ResultCode RunPlain(protocol::ApplicationSession* session, protocol::CommandIndex index, const RequestLayout& request,
                    uint32_t* result) {
  ExchangeSpec exchange = ExchangeFor(index, request);
  const uint32_t responseSize = kResponseFraming + (result != nullptr ? 4 : 0);
  exchange.expectedResponseSize = [responseSize](base::ByteView) { return responseSize; };
  if (result != nullptr) {
    exchange.copyResults = [result](base::ByteView response) {
      base::ByteReader results(response);
      uint32_t value = 0;
      if (!results.Skip(kResultsOffset) || !results.U32(&value)) return kGeneralFailure;
      *result = value;
      return kSuccess;
    };
  }
  return protocol::RunExchange(session, exchange);
}

ResultCode RunList(protocol::ApplicationSession* session, protocol::CommandIndex index, const RequestLayout& request,
                   uint32_t* listValue, uint32_t* count, uint32_t* entries) {
  ExchangeSpec exchange = ExchangeFor(index, request);
  exchange.expectedResponseSize = protocol::ListResponseSize;
  exchange.copyResults = [&](base::ByteView response) {
    return protocol::CopyListResults(response, listValue, count, entries);
  };
  return protocol::RunExchange(session, exchange);
}

ResultCode RunAttributes(protocol::ApplicationSession* session, protocol::CommandIndex index,
                         const RequestLayout& request, size_t dataLimit, std::initializer_list<uint32_t*> words,
                         CountedString* name) {
  ExchangeSpec exchange = ExchangeFor(index, request);
  exchange.expectedResponseSize = ReceivedSize;
  exchange.copyResults = [&](base::ByteView response) -> ResultCode {
    base::ByteView data;
    if (response.size() < kResponseFraming ||
        !response.Sub(kResultsOffset, response.size() - kResponseFraming, &data)) {
      return kGeneralFailure;
    }
    if (data.size() > dataLimit) return kBufferTooSmall;
    // Words and name are read before anything is written: a record whose
    // words or name run past the data is malformed and leaves every output
    // as it was, while a name that merely does not fit the caller's buffer
    // still delivers the words.
    base::ByteReader record(data);
    uint32_t values[4] = {};
    if (words.size() > sizeof values / sizeof values[0]) return kInternalError;
    for (size_t i = 0; i < words.size(); ++i) {
      if (!record.U32(&values[i])) return kGeneralFailure;
    }
    const ResultCode status = protocol::ReadWireString(record, name);
    if (status != kSuccess && status != kBufferTooSmall) return status;
    const uint32_t* value = values;
    for (uint32_t* word : words) *word = *value++;
    return status;
  };
  return protocol::RunExchange(session, exchange);
}

}  // namespace kivo::protocol
