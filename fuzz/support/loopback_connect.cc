#include "support/loopback_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "support/check.h"
#include "support/proc_entries.h"

namespace kivo::fuzz {

namespace {

using Clock = std::chrono::steady_clock;

const char* ErrnoName(int error) {
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : "?";
}

// Retried connects of the whole process, by the errno they failed with;
// summed up on standard error at exit, so that a run shows how often the
// machine ran short.
class RetryTally {
 public:
  void Add(int error) {
    std::lock_guard<std::mutex> lock(lock_);
    ++byErrno_[error];
  }
  void Waited(Clock::duration d) {
    std::lock_guard<std::mutex> lock(lock_);
    if (d > longest_) longest_ = d;
  }
  ~RetryTally() {
    if (byErrno_.empty()) return;
    std::fprintf(stderr, "loopback connections: retried after");
    for (const auto& [error, count] : byErrno_) std::fprintf(stderr, " %s x%u", ErrnoName(error), count);
    std::fprintf(stderr, "; longest wait %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count()));
  }

 private:
  std::mutex lock_;
  std::map<int, unsigned> byErrno_;
  Clock::duration longest_{};
};

RetryTally& Tally() {
  static RetryTally tally;
  return tally;
}

enum class Family { kTcp, kUnix };

// What the machine lends a connection and may lack for a while, judged
// after the whole wait. A Unix socket's EAGAIN is not among them: it means
// the accept queue is full, which a busy server may leave so for a moment,
// but a queue that stayed full through the whole wait belongs to a server
// that stopped accepting. (For TCP, EAGAIN means the kernel's routing
// cache ran short.)
bool MachineShortOf(int error, Family family) {
  switch (error) {
    case EADDRNOTAVAIL:  // no local port free for this destination
    case EADDRINUSE:     // the port this client kept was taken meanwhile
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    case EAGAIN:
      return family == Family::kTcp;
    default:
      return false;
  }
}

// Waits until the connect started on the non-blocking fd completes, or the
// deadline passes (ETIMEDOUT); 0 or the connect's errno.
int FinishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal, among others
    if (ready < 0) return errno;
    if (ready == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
}

// One attempt: a socket from make (or -1 with errno set), connected to
// address; the connected socket made blocking again, or -1 with *error set.
template <typename Make>
int TryConnect(Make&& make, const sockaddr* address, socklen_t length, Clock::time_point deadline, int* error) {
  const int fd = make();
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  int result = ::connect(fd, address, length) == 0 ? 0 : errno;
  if (result == EINPROGRESS || result == EINTR) result = FinishConnect(fd, deadline);
  if (result == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    result = errno;
  }
  ::close(fd);
  *error = result;
  return -1;
}

// Retries attempt (which returns a socket or -1 with the errno in *error)
// until it connects or the patience is spent, then reports as the header
// says.
template <typename Attempt>
int Patiently(const std::string& what, Family family, Attempt&& attempt) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(kConnectPatienceSeconds);
  auto pause = std::chrono::milliseconds(1);
  unsigned failures = 0;
  int error = 0;
  for (;;) {
    const int fd = attempt(deadline, &error);
    if (fd >= 0) {
      if (failures > 0) Tally().Waited(Clock::now() - start);
      return fd;
    }
    ++failures;
    Tally().Add(error);
    if (Clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
  const long long waited =
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (MachineShortOf(error, family)) {
    std::fprintf(stderr,
                 "%s: the machine lacks what a connection needs: %u connects over %lld ms failed, the last with "
                 "%s (%s); not a fault of %s, stopping\n",
                 what.c_str(), failures, waited, ErrnoName(error), std::strerror(error), what.c_str());
    std::fflush(stderr);
    ::_exit(kEnvironmentExhausted);
  }
  if (error == EMFILE) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    FUZZ_CHECK(false, "%s: this process holds %zu descriptors (limit %llu) and cannot make a connection: a leak",
               what.c_str(), CountProcEntries("/proc/self/fd"), static_cast<unsigned long long>(limit.rlim_cur));
  }
  FUZZ_CHECK(false, "%s does not accept connections any more: %u connects over %lld ms failed, the last with %s (%s)",
             what.c_str(), failures, waited, ErrnoName(error), std::strerror(error));
  return -1;
}

}  // namespace

LoopbackTcpClient::LoopbackTcpClient(uint16_t serverPort, std::string what)
    : serverPort_(serverPort), what_(std::move(what)) {}

int LoopbackTcpClient::Connect() {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(serverPort_);
  return Patiently(what_, Family::kTcp, [&](Clock::time_point deadline, int* error) {
    auto make = [this] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return -1;
      const int one = 1;
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      local.sin_port = htons(localPort_);
      socklen_t length = sizeof local;
      if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
      }
      localPort_ = ntohs(local.sin_port);
      return fd;
    };
    const int fd = TryConnect(make, reinterpret_cast<const sockaddr*>(&server), sizeof server, deadline, error);
    if (fd < 0) localPort_ = 0;  // the next attempt takes whatever port is free
    return fd;
  });
}

int ConnectUnix(const std::string& path, const std::string& what) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  FUZZ_CHECK(path.size() < sizeof address.sun_path, "socket path %s is too long", path.c_str());
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return Patiently(what, Family::kUnix, [&](Clock::time_point deadline, int* error) {
    auto make = [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); };
    return TryConnect(make, reinterpret_cast<const sockaddr*>(&address), sizeof address, deadline, error);
  });
}

}  // namespace kivo::fuzz
