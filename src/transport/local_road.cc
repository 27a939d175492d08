#include "transport/local_road.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "transport/local_frame.h"
#include "platform/thread_state.h"

namespace kivo::transport {

namespace {

std::atomic<int> gTimeoutForTesting{0};

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int TimeoutSeconds() {
  const int override = gTimeoutForTesting.load();
  return override > 0 ? override : kLocalChannelTimeoutSeconds;
}

// A connected stream socket to the path, or -1. A provider whose backlog is
// full makes connect wait; the send timeout bounds that wait.
int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval timeout{TimeoutSeconds(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Exactly n bytes before the deadline; false on error, end of stream or time.
bool ReadBefore(int fd, uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    const ssize_t r = ::recv(fd, data, n, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteBefore(int fd, const uint8_t* data, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    const ssize_t r = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

const char* ProviderDirectory() {
  const char* dir = std::getenv("KIVOLIB_PROVIDER_DIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/run/kivolib";
}

void SetLocalChannelTimeoutForTesting(int seconds) { gTimeoutForTesting.store(seconds); }

ResultCode LocalTransaction(const uint8_t* request, uint32_t requestLength, platform::MallocBuffer* response,
                            uint32_t* responseLength, bool* alternateTarget) {
  *alternateTarget = false;
  if (request == nullptr || requestLength == 0) return kGeneralFailure;
  if (platform::ProbeThread() != kSuccess) return kThreadNotInitialized;

  // Request frame: count, method name, NUL, escaped request. The request is
  // escaped straight into the frame, which is sent as it is: one copy of the
  // message on its way out, one send.
  std::vector<uint8_t> frame;
  try {
    frame.reserve(4 + sizeof kLocalMethodName + 2 * static_cast<size_t>(requestLength) + 3);
    frame.resize(4);
    frame.insert(frame.end(), kLocalMethodName, kLocalMethodName + sizeof kLocalMethodName);  // with its NUL
    if (AppendEscaped(request, requestLength, &frame) != 0) return kInternalError;
    const size_t body = frame.size() - 4;
    if (body > kMaxFrameSize) return kLocalTransportFailed;
    PutU32(frame.data(), static_cast<uint32_t>(body));
  } catch (const std::bad_alloc&) {
    return kInternalError;
  }

  const std::string dir = ProviderDirectory();
  bool fallback = false;
  int fd = Connect(dir + "/primary.sock");
  if (fd < 0) {
    fd = Connect(dir + "/fallback.sock");
    fallback = true;
  }
  if (fd < 0) return kLocalTransportFailed;
  Socket socket(fd);
  *alternateTarget = fallback;

  // One deadline for the whole exchange: a provider that trickles its reply
  // cannot hold the thread longer than one that never answers.
  const auto deadline = Clock::now() + std::chrono::seconds(TimeoutSeconds());
  if (!WriteBefore(fd, frame.data(), frame.size(), deadline)) return kLocalTransportFailed;

  uint8_t count[4];
  if (!ReadBefore(fd, count, sizeof count, deadline)) return kLocalTransportFailed;
  const uint32_t n = GetU32(count);
  if (n < 4 || n > kMaxFrameSize) return kLocalTransportFailed;
  std::vector<uint8_t> reply;
  try {
    reply.resize(n);
  } catch (const std::bad_alloc&) {
    return kInternalError;
  }
  if (!ReadBefore(fd, reply.data(), n, deadline)) return kLocalTransportFailed;
  if (GetU32(reply.data()) != kProviderOk) return kLocalTransportFailed;

  platform::MallocBuffer decoded;
  uint32_t decodedLength = 0;
  const uint32_t status = DecodeOutputBuffer(reply.data() + 4, n - 4, &decoded, &decodedLength);
  *responseLength = decodedLength;
  if (status == kCodecOutOfMemory) {
    response->reset();
    return kInternalError;
  }
  if (status != 0) return kLocalTransportFailed;
  *response = std::move(decoded);
  return kSuccess;
}

}  // namespace kivo::transport
