// Block responses that no well-behaved device sends (attribute data shorter
// than its strings claim, list and chunk sizes that disagree with their
// counts, more data than asked for), and limits that leave no room for data:
// each gives a clear result without reading past the response or writing
// outputs it should not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivolib.h"
#include "storage/session_harness.h"

namespace kivo::testing {
namespace {

class BlockResponses : public HandMadeSessionTest {};

// A response for a request that ends right after the status word: 36 bytes,
// correctly signed, status 0.
Bytes BareReply(const protocol::SessionKeys& keys, const Bytes& request) {
  Bytes r = Reply(keys, request, 0, {});
  r.resize(24);
  base::StoreU32(&r[8], 24);
  r.resize(36);
  protocol::ComputeMac(keys.ResponseKey, r.data(), 24, &r[24]);
  return r;
}

TEST_F(BlockResponses, MalformedAttributeDataWritesNothing) {
  ForEachScripted(
      {
          {"no room for the name count", ByteWriter().U32(7).U32(8).Fill(1, 0).bytes(), KIVOLIB_STATUS_GENERAL_FAILURE},
          {"words only", ByteWriter().U32(7).U32(8).bytes(), KIVOLIB_STATUS_GENERAL_FAILURE},
          {"name count past the data", ByteWriter().U32(7).U32(8).U16(5).Text("abc").bytes(),
           KIVOLIB_STATUS_GENERAL_FAILURE},
          {"name count past the data, large", ByteWriter().U32(7).U32(8).U16(0xFFFF).Text("abcdefgh").bytes(),
           KIVOLIB_STATUS_GENERAL_FAILURE},
          {"43 bytes of data", ByteWriter().U32(7).U32(8).U16(33).Fill(33, 'x').bytes(),
           KIVOLIB_STATUS_BUFFER_TOO_SMALL},
      },
      [&](uint32_t expected) {
        KIVOLIB_CHAR16 text[40] = {u'q'};
        BlockAttributes record{111, 222, CountedString{2, sizeof text, text}};
        BlockAttributes* address = &record;
        EXPECT_EQ(KIVOLIB_GetBlockAttributes(handle(), 5, &address), expected);
        EXPECT_EQ(record.Attribute1, 111u);
        EXPECT_EQ(record.Attribute2, 222u);
        EXPECT_EQ(record.BlockName.Length, 2u);
        EXPECT_EQ(text[0], u'q');
      });
}

// A successful response that ends right after the status word has no
// attribute data at all.
TEST_F(BlockResponses, AttributeResponseWithoutResults) {
  const protocol::SessionKeys keys = session()->Keys;
  Script([keys](const Bytes& request) { return BareReply(keys, request); });
  BlockAttributes record{111, 222, CountedString{0, 0, nullptr}};
  BlockAttributes* address = &record;
  EXPECT_EQ(KIVOLIB_GetBlockAttributes(handle(), 5, &address), KIVOLIB_STATUS_GENERAL_FAILURE);
  EXPECT_EQ(record.Attribute1, 111u);
}

TEST_F(BlockResponses, ListSizeDisagreeingWithCountWritesNothing) {
  ForEachScripted(
      {
          {"N = 10 with 4 entries", ByteWriter().U32(9).U32(10).U32(1).U32(2).U32(3).U32(4).bytes(),
           KIVOLIB_STATUS_GENERAL_FAILURE},
          {"N = 200 in a 100-byte response", ByteWriter().U32(9).U32(200).Fill(100 - 48, 0).bytes(),
           KIVOLIB_STATUS_GENERAL_FAILURE},
          {"48 + 4N beyond 32 bits", ByteWriter().U32(9).U32(0x40000000u).U32(1).bytes(),
           KIVOLIB_STATUS_GENERAL_FAILURE},
          {"N = 1 with 2 entries", ByteWriter().U32(9).U32(1).U32(1).U32(2).bytes(), KIVOLIB_STATUS_GENERAL_FAILURE},
      },
      [&](uint32_t expected) {
        uint32_t listValue = 55;
        uint32_t count = 8;
        uint32_t handles[8] = {};
        EXPECT_EQ(KIVOLIB_GetAllocatedBlocks(handle(), 0, 0, &listValue, &count, handles), expected);
        EXPECT_EQ(listValue, 55u);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(handles[0], 0u);
      });
}

// Read responses are answered from a pattern of the block offset, so that a
// byte landing in the wrong place shows.
uint8_t PatternAt(uint32_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }

Bytes ReadReply(const protocol::SessionKeys& keys, const Bytes& request, uint32_t announced, uint32_t sent) {
  ByteWriter results;
  results.U32(announced);
  const uint32_t offset = WordAt(request, 28);
  for (uint32_t i = 0; i < sent; ++i) results.Fill(1, PatternAt(offset + i));
  return Reply(keys, request, 0, results.bytes());
}

TEST_F(BlockResponses, ReadChunkAnnouncingMoreThanItCarries) {
  const protocol::SessionKeys keys = session()->Keys;
  Script([keys](const Bytes& request) { return ReadReply(keys, request, 200, 100); });
  uint8_t buffer[300];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint32_t bytesRead = 99;
  EXPECT_EQ(KIVOLIB_ReadBlock(handle(), 5, 0, 300, &bytesRead, buffer), KIVOLIB_STATUS_GENERAL_FAILURE);
  EXPECT_EQ(bytesRead, 0u);
  EXPECT_EQ(buffer[0], 0xEE);
}

// A device that sends more than was asked: only the bytes asked for reach the
// caller's buffer, and the byte after them is untouched.
TEST_F(BlockResponses, ReadChunkBeyondTheRequestIsCut) {
  const protocol::SessionKeys keys = session()->Keys;
  Script([keys](const Bytes& request) {
    const uint32_t asked = WordAt(request, 32);
    return ReadReply(keys, request, asked + 10, asked + 10);
  });
  uint8_t buffer[51];
  std::memset(buffer, 0xEE, sizeof buffer);
  uint32_t bytesRead = 0;
  EXPECT_EQ(KIVOLIB_ReadBlock(handle(), 5, 1000, 50, &bytesRead, buffer), 0u);
  EXPECT_EQ(bytesRead, 50u);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_EQ(buffer[i], PatternAt(1000 + i)) << i;
  EXPECT_EQ(buffer[50], 0xEE);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].size(), 48u);
  EXPECT_EQ(WordAt(Sent()[0], 24), 5u);
  EXPECT_EQ(WordAt(Sent()[0], 28), 1000u);
  EXPECT_EQ(WordAt(Sent()[0], 32), 50u);
}

// A session limit that leaves no room for data ends the transfer at once
// with 4099. Write data fits from 49 bytes on; a read request is 48 bytes
// itself, so reads below that end the same way, and at 48 carry 4 bytes.
TEST_F(BlockResponses, LimitsWithoutRoomForData) {
  const protocol::SessionKeys keys = session()->Keys;
  Script([keys](const Bytes& request) {
    if (CommandOf(request) == protocol::command::kReadBlock) {
      return ReadReply(keys, request, WordAt(request, 32), WordAt(request, 32));
    }
    return Reply(keys, request, 0, {});
  });
  const uint8_t data[3] = {1, 2, 3};
  uint8_t buffer[9] = {};
  for (uint32_t limit : {0u, 44u, 45u, 47u}) {
    SCOPED_TRACE(limit);
    uint32_t counter = 99;
    session()->MaxMessageSize = limit;
    EXPECT_EQ(KIVOLIB_ReadBlock(handle(), 5, 0, 9, &counter, buffer), KIVOLIB_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(counter, 0u);
    counter = 99;
    EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, 0, 3, &counter, data), KIVOLIB_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(counter, 0u);
  }
  uint32_t counter = 99;
  session()->MaxMessageSize = 48;
  EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, 0, 3, &counter, data), KIVOLIB_STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Sent().empty());

  EXPECT_EQ(KIVOLIB_ReadBlock(handle(), 5, 0, 9, &counter, buffer), 0u);
  EXPECT_EQ(counter, 9u);
  session()->MaxMessageSize = 49;
  EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, 0, 3, &counter, data), 0u);
  EXPECT_EQ(counter, 3u);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(WordAt(sent[i], 32), i < 2 ? 4u : 1u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[3 + i].size(), 49u);
    EXPECT_EQ(WordAt(sent[3 + i], 28), i);
    EXPECT_EQ(sent[3 + i][36], data[i]);
  }
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(buffer[i], PatternAt(i));
}

// The session's limit is read for every chunk, not once per call.
TEST_F(BlockResponses, LimitReadAfreshForEveryChunk) {
  protocol::ApplicationSession* s = session();
  const protocol::SessionKeys keys = s->Keys;
  Script([keys, s](const Bytes& request) {
    s->MaxMessageSize = 48 + 100;  // every later chunk carries at most 100 bytes
    return Reply(keys, request, 0, {});
  });
  std::vector<uint8_t> data(4096 + 300, 1);
  uint32_t written = 0;
  EXPECT_EQ(KIVOLIB_WriteBlock(handle(), 5, 0, 4396, &written, data.data()), 0u);
  EXPECT_EQ(written, 4396u);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(WordAt(sent[0], 32), 4096u);  // under the first limit of 4160
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(WordAt(sent[i], 32), 100u);
}

// Every chunk repeats the library and handle checks: a library stopped while
// the first chunk is on its way ends the transfer with the check's result,
// the counter holding the first chunk's bytes and nothing more sent.
TEST_F(BlockResponses, ChecksRepeatedForEveryChunk) {
  struct Case {
    const char* name;
    Bytes results;  // of the first chunk's response
    std::function<uint32_t(uint32_t* counter)> transfer;
  };
  std::vector<uint8_t> memory(5000, 1);
  const Bytes fullChunk = ByteWriter().U32(4096).Fill(4096, 7).bytes();
  const std::vector<Case> cases = {
      {"write", {}, [&](uint32_t* counter) { return KIVOLIB_WriteBlock(handle(), 5, 0, 5000, counter, memory.data()); }},
      {"read", fullChunk, [&](uint32_t* counter) { return KIVOLIB_ReadBlock(handle(), 5, 0, 5000, counter, memory.data()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::LibraryInitialized.store(true);
    const protocol::SessionKeys keys = session()->Keys;
    Script([keys, &c](const Bytes& request) {
      platform::LibraryInitialized.store(false);
      return Reply(keys, request, 0, c.results);
    });
    uint32_t counter = 77;
    EXPECT_EQ(c.transfer(&counter), KIVOLIB_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(counter, 4096u);
    EXPECT_EQ(Sent().size(), 1u);
  }
}

}  // namespace
}  // namespace kivo::testing
