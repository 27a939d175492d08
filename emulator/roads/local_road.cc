// The local channel's provider over a Unix-domain socket.
#include "roads/local_road.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/bytes.h"
#include "transport/local_frame.h"
#include "transport/socket_io.h"
#include "roads/message_peek.h"
#include "roads/provider_codec.h"

namespace kivo::roads {

namespace {

std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when something accepts connections on the socket file.
bool SocketIsLive(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, &address)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return live;
}

using Clock = std::chrono::steady_clock;

// After a refused frame the client may still be sending; closing with
// unread input would reset the connection and could destroy the reply
// before the client reads it. Half-close, then drain briefly: at most 2 MiB
// and one second, however the client paces what it sends.
void LingerAfterReply(int fd) {
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point until = Clock::now() + std::chrono::seconds(1);
  uint8_t sink[4096];
  size_t drained = 0;
  while (drained < (2u << 20)) {
    ssize_t r = transport::ReadSome(fd, sink, sizeof(sink), transport::IoLimit{until, std::chrono::milliseconds(200)});
    if (r <= 0) break;
    drained += static_cast<size_t>(r);
  }
}

bool WriteReply(int fd, uint32_t providerStatus, const std::vector<uint8_t>& escaped) {
  std::vector<uint8_t> frame(4);
  base::StoreU32(frame.data(), providerStatus);
  if (providerStatus == transport::kProviderOk) frame.insert(frame.end(), escaped.begin(), escaped.end());
  return transport::WriteFrame(fd, frame.data(), frame.size());
}

}  // namespace

std::unique_ptr<LocalRoad> LocalRoad::Start(const LocalRoadConfig& config, device::Device* device,
                                            RequestObserver observer, std::string* error) {
  std::unique_ptr<LocalRoad> road(new LocalRoad(config));
  road->device_ = device;
  road->observer_ = std::move(observer);
  if (!road->stop_.ok()) {
    *error = "cannot create a pipe for the local channel";
    return nullptr;
  }
  const std::string& dir = config.directory;
  if (dir.empty()) {
    *error = "no provider directory given";
    return nullptr;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = ErrnoText("cannot create provider directory", dir);
    return nullptr;
  }
  std::string path = dir + "/" + (config.fallback ? kFallbackSocketName : kPrimarySocketName);
  sockaddr_un address;
  std::string temp = dir + "/." + (config.fallback ? kFallbackSocketName : kPrimarySocketName) + "." +
                     std::to_string(::getpid()) + "." + std::to_string(NextConnectionId());
  if (!FillAddress(path, &address) || !FillAddress(temp, &address)) {
    *error = "provider directory path too long for a Unix socket: " + dir;
    return nullptr;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return nullptr;
    }
    if (SocketIsLive(path)) {
      *error = "another provider is already serving " + path;
      return nullptr;
    }
  }
  // Bind under a temporary name, set the mode, then rename over the final
  // name: the socket never appears with the umask's mode, and a stale
  // socket file is replaced in one step.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = ErrnoText("cannot create a socket for", path);
    return nullptr;
  }
  road->listenFd_ = fd;
  ::unlink(temp.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    *error = ErrnoText("cannot bind", temp);
    return nullptr;
  }
  if (::chmod(temp.c_str(), 0660) != 0 || ::listen(fd, 64) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = ErrnoText("cannot set up", path);
    ::unlink(temp.c_str());
    return nullptr;
  }
  if (::lstat(path.c_str(), &st) == 0) road->socketInode_ = st.st_ino;
  road->path_ = path;
  road->acceptThread_ = std::thread([r = road.get()]() { r->AcceptLoop(); });
  return road;
}

LocalRoad::~LocalRoad() {
  Stop();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void LocalRoad::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.Notify();
  if (acceptThread_.joinable()) acceptThread_.join();
  connections_.StopAll();
  if (!path_.empty()) {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socketInode_)
      ::unlink(path_.c_str());
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void LocalRoad::AcceptLoop() {
  while (stop_.WaitReadable(listenFd_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EMFILE and friends: back off instead of spinning on a readable socket.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) stop_.SleepFor(10);
      continue;
    }
    connections_.Reap();
    timeval tv{static_cast<time_t>(config_.receiveTimeoutMs / 1000),
               static_cast<suseconds_t>((config_.receiveTimeoutMs % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const std::string client = ClientOf(fd);
    Admission admitted = connections_.Launch(fd, client, [this, fd](ConnectionSet::Connection& c) {
      Serve(fd, c.id());
      c.ReleaseSocket();
      ::close(fd);
    });
    if (admitted == Admission::kStarted) continue;
    // Reported before the close, so that a client that sees the close finds
    // the report made.
    if (admitted != Admission::kStopping && observer_) {
      CompletedRequest report;
      report.road = RoadName();
      report.note = connections_.RefusalNote(admitted, client);
      observer_(report);
    }
    ::close(fd);
  }
}

void LocalRoad::Serve(int fd, uint64_t connectionId) {
  auto started = std::chrono::steady_clock::now();
  CompletedRequest done;
  done.road = RoadName();
  done.connectionId = connectionId;
  device::RequestLogEntry logged;
  logged.road = done.road;
  logged.connectionId = connectionId;

  uint32_t status = transport::kProviderOk;
  std::vector<uint8_t> response;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> request;
  bool dropped = false;
  bool handled = false;

  const Clock::time_point deadline = config_.requestDeadlineMs != 0
                                         ? started + std::chrono::milliseconds(config_.requestDeadlineMs)
                                         : Clock::time_point::max();
  const auto wait = config_.receiveTimeoutMs != 0 ? std::chrono::milliseconds(config_.receiveTimeoutMs)
                                                 : std::chrono::milliseconds::max();
  if (transport::ReadFrame(fd, &frame, transport::FrameBounds{}, transport::IoLimit{deadline, wait}) != kSuccess) {
    status = transport::kProviderMalformedRequest;
    done.note = "unreadable or oversized frame";
    if (Clock::now() >= deadline)
      done.note = "request not received within its deadline of " + std::to_string(config_.requestDeadlineMs) + " ms";
  } else {
    // The method name runs up to the first zero byte.
    base::ByteView view(frame.data(), frame.size());
    size_t nameEnd = 0;
    uint8_t b = 1;
    while (view.U8At(nameEnd, &b) && b != 0) ++nameEnd;
    base::ByteView escaped;
    if (b != 0) {
      status = transport::kProviderMalformedRequest;
      done.note = "no method name terminator";
    } else if (std::string(reinterpret_cast<const char*>(frame.data()), nameEnd) != transport::kLocalMethodName) {
      status = transport::kProviderUnknownMethod;
      done.note = "unknown method";
    } else if (!view.Sub(nameEnd + 1, frame.size() - nameEnd - 1, &escaped) ||
               !DecodeProviderRequest(escaped.data(), escaped.size(), &request)) {
      status = transport::kProviderMalformedRequest;
      done.note = "malformed escaping";
    }
  }

  if (status == transport::kProviderOk) {
    RequestPeek peek = PeekRequest(request.data(), request.size());
    done.commandCode = peek.commandCode;
    done.requestSize = static_cast<uint32_t>(request.size());
    logged.commandCode = peek.commandCode;
    logged.requestSize = done.requestSize;
    std::optional<device::Fault> fault = device_->Faults().TakeRoadFault(peek.commandIndex);
    if (fault && fault->kind == device::FaultKind::kDelay) {
      stop_.SleepFor(fault->value);
      fault.reset();
    }
    if (fault) {
      // The local channel has no HTTP or SOAP layer: a drop closes the
      // connection, a status fault answers that provider status, and the
      // HTTP and SOAP faults fail the transaction like a missing provider.
      logged.params["roadFault"] = static_cast<uint32_t>(fault->kind);
      switch (fault->kind) {
        case device::FaultKind::kDropConnection:
          dropped = true;
          done.note = "fault drop";
          break;
        case device::FaultKind::kSoapStatus:
          status = fault->value != 0 ? fault->value : transport::kProviderNoInstance;
          done.note = "fault provider status";
          break;
        default:
          status = transport::kProviderNoInstance;
          done.note = "fault without local meaning";
          break;
      }
    } else {
      device::RoadInfo info;
      info.road = config_.fallback ? device::Road::kLocalFallback : device::Road::kLocalPrimary;
      info.connectionId = connectionId;
      response = device_->Handle(request.data(), request.size(), info);
      device_->Log().Update(info.logEntry, logged);
      handled = true;
      done.reachedDevice = true;
      done.responseSize = static_cast<uint32_t>(response.size());
      done.deviceStatus = PeekResponseStatus(response);
    }
  }

  if (!handled) {
    if (status != transport::kProviderOk) logged.params["providerStatus"] = status;
    device_->Log().Append(logged);
  }
  done.providerStatus = status;
  if (!dropped) {
    std::vector<uint8_t> escaped;
    if (status == transport::kProviderOk) escaped = EncodeProviderResponse(response);
    if (escaped.size() + 4 > transport::kMaxFrameSize) {
      // The client refuses such a frame anyway; say so instead of sending it.
      status = transport::kProviderMalformedRequest;
      done.providerStatus = status;
      done.note = "response too large for a frame";
    }
    WriteReply(fd, status, escaped);
    if (status != transport::kProviderOk) LingerAfterReply(fd);
  }
  done.elapsedMicros = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  if (observer_) observer_(done);
}

}  // namespace kivo::roads
