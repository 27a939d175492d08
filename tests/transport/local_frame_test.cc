#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "protocol/hex.h"
#include "transport/local_frame.h"

namespace kivo::transport {
namespace {

using platform::MallocBuffer;

using testing::FromHex;
using testing::ToHex;

TEST(LocalChannelCodec, Escaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"4142", "4142"},
      {"414243", "414243000000"},
      {"010002", "010001020000"},
      {"", ""},
      {"00", "00010000"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in = FromHex(c.in), out;
    static const uint8_t kNothing = 0;
    ASSERT_EQ(EscapeMessage(in.empty() ? &kNothing : in.data(), in.size(), &out), 0u);
    EXPECT_EQ(ToHex(out.data(), out.size()), c.out) << c.in;
    // Escaped behind a frame's first bytes, the same bytes follow them; a
    // fresh encoding into that vector replaces all of it.
    std::vector<uint8_t> framed = {0xAA, 0x00};
    ASSERT_EQ(AppendEscaped(in.empty() ? &kNothing : in.data(), in.size(), &framed), 0u);
    EXPECT_EQ(ToHex(framed.data(), framed.size()), "aa00" + c.out) << c.in;
    ASSERT_EQ(EscapeMessage(in.empty() ? &kNothing : in.data(), in.size(), &framed), 0u);
    EXPECT_EQ(ToHex(framed.data(), framed.size()), c.out) << c.in;
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(EscapeMessage(nullptr, 0, &out), kInvalidParameter);
}

TEST(LocalChannelCodec, Unescaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"01000102", "010002"},
      {"41424300", "414243"},
      {"0007", "00"},
      {"010001020000", "01000200"},  // the encoder's own padding reads one zero too many
      {"", ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in = FromHex(c.in);
    MallocBuffer out;
    uint32_t length = 99;
    ASSERT_EQ(UnescapeMessage(in.empty() ? reinterpret_cast<const uint8_t*>("") : in.data(), in.size(), &out,
                                 &length),
              0u);
    EXPECT_EQ(ToHex(out.get(), length), c.out) << c.in;
  }
  MallocBuffer out;
  uint32_t length = 0;
  EXPECT_EQ(UnescapeMessage(nullptr, 0, &out, &length), kInvalidParameter);
}

TEST(LocalChannelCodec, FramesOverASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<uint8_t> payload(70000, 0xAB);
  ASSERT_TRUE(WriteFrame(fds[0], payload.data(), 3));
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFrame(fds[1], &got, FrameBounds{}), kSuccess);
  EXPECT_EQ(got.size(), 3u);

  // A count above the limit is refused before anything is read.
  uint8_t huge[4] = {0x01, 0x00, 0x10, 0x00};  // 1 MiB + 1
  ASSERT_TRUE(WriteExactly(fds[0], huge, 4));
  EXPECT_EQ(ReadFrame(fds[1], &got, FrameBounds{}), kLocalTransportFailed);

  // A stream that ends early fails.
  uint8_t partial[6] = {10, 0, 0, 0, 1, 2};
  ASSERT_TRUE(WriteExactly(fds[0], partial, sizeof partial));
  close(fds[0]);
  EXPECT_EQ(ReadFrame(fds[1], &got, FrameBounds{}), kLocalTransportFailed);
  close(fds[1]);
}

// With time limits, a peer that stalls in the count or in the bytes ends
// the read with ETIMEDOUT instead of holding it; a frame that is all there
// is read as without limits, and the size bounds still hold: a count outside
// them is refused at once, not after waiting for its bytes.
TEST(LocalChannelCodec, FrameWithTimeLimitsEndsWhenThePeerStalls) {
  using std::chrono::milliseconds;
  const auto noDeadline = std::chrono::steady_clock::time_point::max();
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    bool read;
    int error;  // errno after a failed read; 0: not checked
  } cases[] = {
      {"whole frame", {3, 0, 0, 0, 7, 8, 9}, true, 0},
      {"stalls in the count", {3, 0}, false, ETIMEDOUT},
      {"stalls in the bytes", {3, 0, 0, 0, 7}, false, ETIMEDOUT},
      {"count above the limit", {4, 0, 0, 0, 1, 2, 3, 4}, false, EMSGSIZE},
      {"count below the minimum", {1, 0, 0, 0}, false, EMSGSIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_TRUE(WriteExactly(fds[0], c.sent.data(), c.sent.size()));
    std::vector<uint8_t> got;
    errno = 0;
    // The peer keeps its end open: only a limit can end a stalled read.
    const bool read = ReadFrame(fds[1], &got, FrameBounds{2, 3}, IoLimit{noDeadline, milliseconds(50)}) == kSuccess;
    const int error = errno;
    EXPECT_EQ(read, c.read);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
    }
    if (c.read) {
      EXPECT_EQ(got, std::vector<uint8_t>({7, 8, 9}));
    }
    close(fds[0]);
    close(fds[1]);
  }
  // The deadline bounds the whole frame, however patient each receive is.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<uint8_t> got;
  const bool read = ReadFrame(fds[1], &got, FrameBounds{},
                              IoLimit::Until(std::chrono::steady_clock::now() + milliseconds(50))) == kSuccess;
  const int error = errno;
  EXPECT_FALSE(read);
  EXPECT_EQ(error, ETIMEDOUT);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace kivo::transport
