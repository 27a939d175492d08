#include "transport/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kivo::transport {

namespace {

using Clock = IoLimit::Clock;

// Waits until fd is ready for events within the limit; false with errno
// ETIMEDOUT once the limit passed, or with poll's own errno.
bool WaitReady(int fd, short events, const IoLimit& limit) {
  for (;;) {
    // Rounded up: a wait cut to 0 ms would give up before the deadline.
    const auto left = std::min(limit.wait, std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - Clock::now()));
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Whether a failed receive or send is worth another go: a signal, or (with
// a limit, where the call does not block) readiness that went away again.
bool Retry(bool bounded) { return errno == EINTR || (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)); }

}  // namespace

ssize_t ReadSome(int fd, void* data, size_t n, const IoLimit& limit) {
  const bool bounded = limit.Bounded();
  for (;;) {
    if (bounded && !WaitReady(fd, POLLIN, limit)) return -1;
    const ssize_t r = ::recv(fd, data, n, bounded ? MSG_DONTWAIT : 0);
    if (r >= 0 || !Retry(bounded)) return r;
  }
}

bool ReadExactly(int fd, void* data, size_t n, const IoLimit& limit) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ReadSome(fd, p, n, limit);
    if (r < 0) return false;
    if (r == 0) {
      errno = 0;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteExactly(int fd, const void* data, size_t n, const IoLimit& limit) {
  const bool bounded = limit.Bounded();
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (bounded && !WaitReady(fd, POLLOUT, limit)) return false;
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    if (r < 0 && Retry(bounded)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace kivo::transport
