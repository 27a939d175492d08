// Chunked block writes and reads against the real emulator on every road:
// the chunk sequence the device receives, counters after a failure midway,
// short and empty reads, and a 1 MiB round trip byte for byte.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "kivolib.h"
#include "protocol/command_table.h"
#include "storage/peer_fixture.h"

namespace kivo::testing {
namespace {

namespace command = protocol::command;
using device::Fault;
using device::FaultKind;

struct Chunk {
  uint32_t offset;
  uint32_t length;
  bool operator==(const Chunk& o) const { return offset == o.offset && length == o.length; }
};

std::ostream& operator<<(std::ostream& os, const Chunk& c) { return os << c.length << "@" << c.offset; }

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

class BlockTransfer : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    StartPeer();
  }

  // The chunks the device received for command (write: from the request
  // size, 48 bytes around the data; read: the count requested), printed so
  // that a run shows the sequence.
  std::vector<Chunk> Chunks(uint32_t index, const char* label) {
    std::vector<Chunk> out;
    for (const auto& e : Logged(index)) {
      const uint32_t length = index == command::kWriteBlock ? e.requestSize - 48 : e.params.at("length");
      out.push_back(Chunk{e.params.count("offset") ? e.params.at("offset") : 0xFFFFFFFFu, length});
    }
    std::cout << "[chunks] " << PeerName({GetParam(), 0}) << " " << label << ":";
    for (const Chunk& c : out) std::cout << " " << c;
    std::cout << "\n";
    device().Log().Clear();
    return out;
  }

  // A whole transfer that must succeed; returns the chunks the device saw.
  std::vector<Chunk> WriteAll(uint32_t block, uint32_t offset, const std::vector<uint8_t>& data, const char* label) {
    uint32_t written = 0;
    EXPECT_EQ(KIVOLIB_WriteBlock(handle_, block, offset, static_cast<uint32_t>(data.size()), &written, data.data()),
              0u);
    EXPECT_EQ(written, data.size());
    return Chunks(command::kWriteBlock, label);
  }
  std::vector<Chunk> ReadAll(uint32_t block, uint32_t offset, std::vector<uint8_t>* back, const char* label) {
    uint32_t read = 0;
    EXPECT_EQ(KIVOLIB_ReadBlock(handle_, block, offset, static_cast<uint32_t>(back->size()), &read, back->data()), 0u);
    EXPECT_EQ(read, back->size());
    return Chunks(command::kReadBlock, label);
  }
};

TEST_P(BlockTransfer, ChunkSequencesAtTheLargestMessageSize) {
  const uint32_t block = Allocate(20000);
  const std::vector<uint8_t> data = Pattern(10000, 1);
  EXPECT_EQ(WriteAll(block, 0, data, "write 10000 at 0"), (std::vector<Chunk>{{0, 4096}, {4096, 4096}, {8192, 1808}}));
  EXPECT_EQ(WriteAll(block, 100, data, "write 10000 at 100"),
            (std::vector<Chunk>{{100, 3996}, {4096, 4096}, {8192, 1908}}));
  std::vector<uint8_t> back(10000);
  EXPECT_EQ(ReadAll(block, 100, &back, "read 10000 at 100"),
            (std::vector<Chunk>{{100, 4096}, {4196, 4096}, {8292, 1808}}));
  EXPECT_EQ(back, data);
}

TEST_P(BlockTransfer, ChunkSequencesAtAMessageSizeOf1024) {
  session()->MaxMessageSize = 1024;
  const uint32_t block = Allocate(8192);
  const std::vector<uint8_t> data = Pattern(5000, 2);
  // 976 = 1024 - 48 per chunk, and a short one up to the boundary at 4096.
  EXPECT_EQ(WriteAll(block, 0, data, "write 5000 at 0, limit 1024"),
            (std::vector<Chunk>{{0, 976}, {976, 976}, {1952, 976}, {2928, 976}, {3904, 192}, {4096, 904}}));
  // 980 = 1024 - 44, no boundary cut.
  std::vector<uint8_t> back(5000);
  EXPECT_EQ(ReadAll(block, 0, &back, "read 5000 at 0, limit 1024"),
            (std::vector<Chunk>{{0, 980}, {980, 980}, {1960, 980}, {2940, 980}, {3920, 980}, {4900, 100}}));
  EXPECT_EQ(back, data);
}

// No transaction around a transfer: the device refuses the second chunk, the
// first stays written and the counter says so.
TEST_P(BlockTransfer, WriteFailingInItsSecondChunk) {
  const uint32_t block = Allocate(8192);
  const std::vector<uint8_t> before = Pattern(8192, 3);
  WriteAll(block, 0, before, "fill 8192 at 0");

  // Once the device has logged the first chunk, the next one gets status 7.
  device().Log().SetListener(
      [](const device::RequestLogEntry& entry, void* context) {
        if (entry.commandIndex == command::kWriteBlock) {
          static_cast<device::Device*>(context)->Faults().Add(Fault{FaultKind::kStatus, 7, command::kWriteBlock});
          static_cast<device::Device*>(context)->Log().SetListener(nullptr, nullptr);
        }
      },
      &device());
  const std::vector<uint8_t> data = Pattern(5000, 4);
  uint32_t written = 12345;
  EXPECT_EQ(KIVOLIB_WriteBlock(handle_, block, 0, 5000, &written, data.data()), 7u);
  EXPECT_EQ(written, 4096u);
  const auto chunks = Logged(command::kWriteBlock);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].status, 7u);
  EXPECT_EQ(chunks[1].requestSize, 48u + 904u);

  std::vector<uint8_t> back(8192);
  ReadAll(block, 0, &back, "read back 8192 at 0");
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4096, back.begin()));
  EXPECT_TRUE(std::equal(before.begin() + 4096, before.end(), back.begin() + 4096));
}

// A device answering 100 bytes per chunk: each next chunk starts right after
// the bytes received, until the whole size has come.
TEST_P(BlockTransfer, ShortReadsAreContinued) {
  const uint32_t block = Allocate(8192);
  const std::vector<uint8_t> data = Pattern(8192, 5);
  WriteAll(block, 0, data, "fill 8192 at 0");
  device().Faults().Add(Fault{FaultKind::kShortRead, 100, command::kReadBlock, 1000});

  std::vector<uint8_t> back(8192);
  uint32_t counter = 0;
  ASSERT_EQ(KIVOLIB_ReadBlock(handle_, block, 0, 8192, &counter, back.data()), 0u);
  device().Faults().Clear();
  EXPECT_EQ(counter, 8192u);
  EXPECT_EQ(back, data);
  const auto reads = Logged(command::kReadBlock);
  ASSERT_EQ(reads.size(), 82u);  // 81 x 100 + 92
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].params.at("offset"), 100 * i);
    EXPECT_EQ(reads[i].params.at("length"), std::min<uint32_t>(4096, 8192 - 100 * i));
  }
}

// A read that meets the end of the block stops at the first empty chunk.
TEST_P(BlockTransfer, ReadEndsAtTheFirstEmptyChunk) {
  const uint32_t block = Allocate(5000);
  std::vector<uint8_t> back(6000, 0xEE);
  uint32_t read = 77;
  EXPECT_EQ(KIVOLIB_ReadBlock(handle_, block, 5000, 6000, &read, back.data()), 0u);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(Logged(command::kReadBlock).size(), 1u);
  EXPECT_EQ(back[0], 0xEE);

  device().Log().Clear();
  EXPECT_EQ(KIVOLIB_ReadBlock(handle_, block, 0, 6000, &read, back.data()), 0u);
  EXPECT_EQ(read, 5000u);  // 4096, 904, then an empty chunk
  EXPECT_EQ(Logged(command::kReadBlock).size(), 3u);
  EXPECT_EQ(back[5000], 0xEE);
}

TEST_P(BlockTransfer, OneMebibyteRoundTrip) {
  const uint32_t size = 1u << 20;
  const uint32_t block = Allocate(size, u"one mebibyte");
  const std::vector<uint8_t> data = Pattern(size, 6);
  uint32_t written = 0;
  ASSERT_EQ(KIVOLIB_WriteBlock(handle_, block, 0, size, &written, data.data()), 0u);
  EXPECT_EQ(written, size);
  std::vector<uint8_t> back(size);
  uint32_t read = 0;
  ASSERT_EQ(KIVOLIB_ReadBlock(handle_, block, 0, size, &read, back.data()), 0u);
  EXPECT_EQ(read, size);
  EXPECT_TRUE(back == data);
  EXPECT_EQ(Logged(command::kWriteBlock).size(), 256u);
  EXPECT_EQ(Logged(command::kReadBlock).size(), 256u);
}

KIVO_ON_EVERY_PEER(BlockTransfer);

}  // namespace
}  // namespace kivo::testing
