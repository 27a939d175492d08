// The message shapes that the block and the permission-group commands share,
// so that each operation states only its command, its parameters and where
// its results go:
//
//   request   u32 words, then optionally a name (WireString), then optionally
//             raw bytes taken straight from the caller's memory;
//   response  empty (40 bytes) or one word at 28 (44 bytes); a list
//             (ListValue, N, N entries); or an attribute record (words, then
//             a name) of at most a fixed number of bytes.
//
// Each Run function takes a live session whose lock the caller holds (the C
// boundary's checks in api/session_access.h take it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kivolib.h"
#include "platform/result.h"
#include "protocol/command_table.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"
#include "protocol/standard_exchange.h"

namespace kivo::protocol {

// Bytes of an authenticated request around its parameters: the 20-byte
// prefix, the ApplicationId and the digest.
constexpr uint32_t kRequestFraming = 36;
// Bytes of an authenticated response around its results: header,
// ProtocolVersion, sequence number, status, the unread word, digest.
constexpr uint32_t kResponseFraming = 40;
constexpr size_t kResultsOffset = 28;

// The parameters of one request, in message order. Holds addresses of the
// caller's name and bytes, so it must not outlive them.
class RequestLayout {
 public:
  template <typename... Words>
  explicit RequestLayout(Words... words) : words_{static_cast<uint32_t>(words)...}, wordCount_(sizeof...(Words)) {
    static_assert(sizeof...(Words) <= 4, "no command carries more than four words");
  }

  // The name goes as a WireString; the caller validated it.
  RequestLayout& WithName(const CountedString* name) {
    name_ = name;
    return *this;
  }
  // size bytes at data, appended as they stand; the caller made sure they fit
  // the session's limit.
  RequestLayout& WithData(const void* data, uint32_t size) {
    data_ = data;
    dataSize_ = size;
    return *this;
  }

  // Appends the parameters; the request's size is what this wrote.
  void AppendTo(protocol::MessageBuffer& buffer) const;

 private:
  std::array<uint32_t, 4> words_;
  size_t wordCount_;
  const CountedString* name_ = nullptr;
  const void* data_ = nullptr;
  uint32_t dataSize_ = 0;
};

// An exchange description with the command and the parameters filled in;
// the caller adds the response rules. Refers to request.
protocol::ExchangeSpec ExchangeFor(protocol::CommandIndex index, const RequestLayout& request);

// A command whose response carries nothing (40 bytes), or, with result
// given, one word at offset 28 (44 bytes) that is stored there on success.
ResultCode RunPlain(protocol::ApplicationSession* session, protocol::CommandIndex index, const RequestLayout& request,
                    uint32_t* result = nullptr);

// A list command: the response is 48 + 4N bytes; on success at most *count
// entries are copied to entries, then *listValue and *count are written.
ResultCode RunList(protocol::ApplicationSession* session, protocol::CommandIndex index, const RequestLayout& request,
                   uint32_t* listValue, uint32_t* count, uint32_t* entries);

// An attribute query: the response is taken at its received size; its D =
// size - 40 data bytes from offset 28 hold the given words one after another,
// then a WireString that is decoded into name.
//   D above dataLimit                 kBufferTooSmall, nothing written
//   words or name run past the data   kGeneralFailure, nothing written (malformed)
//   name does not fit name's buffer   kBufferTooSmall, the words written, Length kept
//   otherwise                         0, words and name written
ResultCode RunAttributes(protocol::ApplicationSession* session, protocol::CommandIndex index,
                         const RequestLayout& request, size_t dataLimit, std::initializer_list<uint32_t*> words,
                         CountedString* name);

}  // namespace kivo::protocol
