// The exact-length socket helpers, with and without a limit: both forms run
// the same loops, so every case is run in both.
#include "transport/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace kivo::transport {
namespace {

using std::chrono::milliseconds;

class SocketPair {
 public:
  SocketPair() { ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0; }
  ~SocketPair() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }
  int near() const { return fds_[0]; }
  int far() const { return fds_[1]; }
  void CloseFar() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // The unbounded form ends a stalled peer only by the socket's own timeout.
  void SetSocketTimeouts(milliseconds t) {
    const timeval tv{0, static_cast<suseconds_t>(t.count() * 1000)};
    ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

IoLimit LimitFor(bool bounded) {
  return bounded ? IoLimit::Until(std::chrono::steady_clock::now() + milliseconds(50)) : IoLimit{};
}

TEST(SocketIo, ReadExactlyWaitsForAllBytesAndTellsWhyItStopped) {
  struct Case {
    const char* name;
    size_t sent;
    bool peerCloses;
    bool read;
    int unboundedError;  // errno of a failed read without a limit
    int boundedError;    // and with one
  } cases[] = {
      {"all bytes there", 5, false, true, 0, 0},
      {"stream ends early", 3, true, false, 0, 0},
      {"peer stalls", 3, false, false, EAGAIN, ETIMEDOUT},
  };
  for (const Case& c : cases) {
    for (bool bounded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bounded ? ", with a limit" : ", without a limit"));
      SocketPair pair;
      ASSERT_TRUE(pair.ok());
      pair.SetSocketTimeouts(milliseconds(50));
      const std::vector<uint8_t> sent = {1, 2, 3, 4, 5};
      ASSERT_EQ(::send(pair.far(), sent.data(), c.sent, 0), static_cast<ssize_t>(c.sent));
      if (c.peerCloses) pair.CloseFar();
      std::vector<uint8_t> got(5, 0);
      errno = -1;
      const bool read = ReadExactly(pair.near(), got.data(), got.size(), LimitFor(bounded));
      const int error = errno;
      EXPECT_EQ(read, c.read);
      if (read) {
        EXPECT_EQ(got, sent);
      } else {
        EXPECT_EQ(error, bounded ? c.boundedError : c.unboundedError);
      }
    }
  }
}

TEST(SocketIo, WriteExactlyEndsAtAPeerThatStopsReading) {
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "with a limit" : "without a limit");
    // More than the pair can buffer: the peer never reads, so only a limit
    // (or the socket's own timeout) ends the write.
    const std::vector<uint8_t> big(8u << 20, 0x5A);
    {
      SocketPair pair;
      ASSERT_TRUE(pair.ok());
      pair.SetSocketTimeouts(milliseconds(50));
      errno = 0;
      EXPECT_FALSE(WriteExactly(pair.near(), big.data(), big.size(), LimitFor(bounded)));
      EXPECT_EQ(errno, bounded ? ETIMEDOUT : EAGAIN);
    }
    {
      // A peer that is gone fails the write with EPIPE, not with SIGPIPE.
      SocketPair pair;
      ASSERT_TRUE(pair.ok());
      pair.CloseFar();
      errno = 0;
      EXPECT_FALSE(WriteExactly(pair.near(), big.data(), 16, LimitFor(bounded)));
      EXPECT_EQ(errno, EPIPE);
    }
  }
}

}  // namespace
}  // namespace kivo::transport
