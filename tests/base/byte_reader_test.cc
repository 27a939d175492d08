// The in-order reader: a short read answers false and moves nothing, so a
// parser can stop at the first missing field with the cursor where it was.
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo::base {
namespace {

TEST(ByteReader, ReadsInOrderAndKnowsItsEnd) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x02, 0x00, 'h', 'i'};
  ByteReader r(ByteView(bytes.data(), bytes.size()));
  uint8_t b = 0;
  uint16_t h = 0;
  uint32_t w = 0;
  ByteView text;
  ASSERT_TRUE(r.U8(&b));
  ASSERT_TRUE(r.U16(&h));
  ASSERT_TRUE(r.U32(&w));
  EXPECT_EQ(b, 0x01);
  EXPECT_EQ(h, 0x0302);
  EXPECT_EQ(w, 0x07060504u);
  EXPECT_FALSE(r.AtEnd());
  ASSERT_TRUE(r.U16Prefixed(&text));
  EXPECT_EQ(std::vector<uint8_t>(text.data(), text.data() + text.size()), std::vector<uint8_t>({'h', 'i'}));
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(r.Skip(0));  // an empty read at the end is no short read
}

// Each read one byte short of what it needs: false, the output and the
// position untouched, and the bytes still there for a read that fits.
TEST(ByteReader, ShortReadMovesNothing) {
  const std::vector<uint8_t> bytes = {0xAA, 0x05, 0x00, 0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* what;
    size_t start;  // bytes consumed before the read
    bool (*read)(ByteReader&);
  } cases[] = {
      {"U8 at the end", 7, [](ByteReader& r) { uint8_t v = 9; return r.U8(&v) || v != 9; }},
      {"U16 over the end", 6, [](ByteReader& r) { uint16_t v = 9; return r.U16(&v) || v != 9; }},
      {"U32 over the end", 4, [](ByteReader& r) { uint32_t v = 9; return r.U32(&v) || v != 9; }},
      {"Bytes over the end", 3, [](ByteReader& r) { ByteView v; return r.Bytes(5, &v); }},
      {"CopyOut over the end", 1, [](ByteReader& r) {
         uint8_t out[8] = {};
         return r.CopyOut(out, 7) || out[0] != 0;
       }},
      {"Skip over the end", 2, [](ByteReader& r) { return r.Skip(6); }},
      // The count (5) is there, its bytes are not: neither is consumed.
      {"U16Prefixed with its bytes cut", 1, [](ByteReader& r) { ByteView v; return r.U16Prefixed(&v); }},
  };
  for (const Case& c : cases) {
    ByteReader r(ByteView(bytes.data(), bytes.size()));
    ASSERT_TRUE(r.Skip(c.start)) << c.what;
    EXPECT_FALSE(c.read(r)) << c.what;
    EXPECT_EQ(r.Position(), c.start) << c.what;
    EXPECT_TRUE(r.Skip(bytes.size() - c.start)) << c.what;  // what was left is still there
    EXPECT_TRUE(r.AtEnd()) << c.what;
  }
}

TEST(ByteReader, EmptyAndNullViewsAreAtTheirEnd) {
  ByteReader empty{ByteView()};
  uint8_t v = 0;
  EXPECT_TRUE(empty.AtEnd());
  EXPECT_FALSE(empty.U8(&v));
  ByteReader null{ByteView(nullptr, 16)};  // a null view has no bytes, whatever size it was given
  EXPECT_TRUE(null.AtEnd());
  EXPECT_FALSE(null.Skip(1));
}

}  // namespace
}  // namespace kivo::base
