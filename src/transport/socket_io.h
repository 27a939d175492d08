// Exact-length I/O on a connected stream socket, the one set of loops the
// local road, its frames and every provider use.
//
// Each call restarts after signals (EINTR) and never raises SIGPIPE. A
// failing call leaves errno telling why: the socket's error, ETIMEDOUT when
// its limit passed, 0 when the stream ended early.
//
// A limit is optional. Without one (IoLimit{}) a call blocks in the receive
// or send itself, so the socket's own SO_RCVTIMEO / SO_SNDTIMEO still end a
// stalled peer (errno EAGAIN). With one, each wait for the socket lasts at
// most `wait`, and none runs past `deadline`: one deadline can bound a whole
// exchange of several calls, however the peer paces its bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace kivo::transport {

struct IoLimit {
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::time_point::max();
  std::chrono::milliseconds wait = std::chrono::milliseconds::max();

  static IoLimit Until(Clock::time_point deadline) { return IoLimit{deadline, std::chrono::milliseconds::max()}; }
  bool Bounded() const { return deadline != Clock::time_point::max() || wait != std::chrono::milliseconds::max(); }
};

// Reads exactly n bytes into data. An end of stream before the last byte
// answers false with errno 0.
bool ReadExactly(int fd, void* data, size_t n, const IoLimit& limit = {});

// Writes exactly n bytes from data.
bool WriteExactly(int fd, const void* data, size_t n, const IoLimit& limit = {});

// Reads what is there, at most n bytes, once the socket is readable within
// the limit: the byte count, 0 at the end of the stream, or -1 with errno
// (ETIMEDOUT when nothing came in time).
ssize_t ReadSome(int fd, void* data, size_t n, const IoLimit& limit = {});

}  // namespace kivo::transport
