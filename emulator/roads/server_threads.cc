// Stop signal and connection threads of the roads' servers.
#include "roads/server_threads.h"

#include <atomic>
#include <cerrno>
#include <exception>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::roads {

StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
}

StopSignal::~StopSignal() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void StopSignal::Notify() {
  if (writeFd_ < 0) return;
  char byte = 1;
  // A full pipe already signals; the result does not matter.
  [[maybe_unused]] ssize_t r = ::write(writeFd_, &byte, 1);
}

bool StopSignal::Stopped() const {
  if (readFd_ < 0) return true;
  pollfd p{readFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool StopSignal::WaitReadable(int fd) const {
  pollfd p[2] = {{fd, POLLIN, 0}, {readFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool StopSignal::SleepFor(uint32_t milliseconds) const {
  pollfd p{readFd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(milliseconds));
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

namespace {

std::atomic<ThreadStarter> threadStarter{nullptr};

std::thread StartThread(std::function<void()> body) {
  if (ThreadStarter starter = threadStarter.load()) return starter(std::move(body));
  return std::thread(std::move(body));
}

}  // namespace

void SetThreadStarterForTesting(ThreadStarter starter) { threadStarter.store(starter); }

uint64_t NextConnectionId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

void ConnectionSet::Connection::ReleaseSocket() {
  std::lock_guard<std::mutex> lock(set_->lock_);
  fd_ = -1;
}

std::string ClientOf(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof(text));
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
      ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof(text));
    else
      ::inet_ntop(AF_INET6, &a, text, sizeof(text));
  } else if (peer.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return "";
    return "pid " + std::to_string(credentials.pid) + " (uid " + std::to_string(credentials.uid) + ")";
  }
  return text;
}

Admission ConnectionSet::Launch(int fd, const std::string& client, std::function<void(Connection&)> body) {
  Connection* c = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return Admission::kStopping;
    if (live_ >= max_) {
      ++refused_;
      return Admission::kServerFull;
    }
    size_t& fromClient = perClient_[client];
    if (maxPerClient_ != 0 && fromClient >= maxPerClient_) {
      ++refused_;
      return Admission::kClientFull;
    }
    ++fromClient;
    connections_.emplace_back();
    c = &connections_.back();
    c->set_ = this;
    c->id_ = NextConnectionId();
    c->fd_ = fd;
    c->client_ = client;
    ++live_;
  }
  // The thread is made outside the lock: finishing connections take the
  // lock to mark themselves done, and making a thread is slow enough that
  // holding the lock across it starves them under a stream of short
  // connections. The entry is not reaped before it holds its thread
  // (started_), and only this (the accept) thread launches and reaps.
  std::thread thread;
  try {
    thread = StartThread([this, c, body = std::move(body)]() {
      body(*c);
      std::lock_guard<std::mutex> inner(lock_);
      c->fd_ = -1;
      c->done_ = true;
      Release(*c);
    });
  } catch (const std::exception& e) {
    // At a thread limit (EAGAIN) or out of memory: give the place back, so
    // that the refused connection does not keep counting against the
    // server and its client, and let the caller close it, as when full.
    std::lock_guard<std::mutex> lock(lock_);
    Release(*c);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (&*it == c) {
        connections_.erase(it);
        break;
      }
    }
    ++refused_;
    threadError_ = e.what();
    return Admission::kNoThread;
  }
  std::lock_guard<std::mutex> lock(lock_);
  c->thread_ = std::move(thread);
  c->started_ = true;
  return Admission::kStarted;
}

void ConnectionSet::Release(const Connection& c) {
  --live_;
  auto from = perClient_.find(c.client_);
  if (from != perClient_.end() && --from->second == 0) perClient_.erase(from);
}

std::string ConnectionSet::RefusalNote(Admission why, const std::string& client) {
  std::lock_guard<std::mutex> lock(lock_);
  std::string note = "connection refused: ";
  if (why == Admission::kClientFull)
    note += std::to_string(maxPerClient_) + " connections from " + (client.empty() ? "?" : client) + " already open";
  else if (why == Admission::kNoThread)
    note += "no thread could be started for it (" + threadError_ + ")";
  else
    note += "all " + std::to_string(max_) + " connections in use";
  return note + " (" + std::to_string(refused_) + " refused so far)";
}

void ConnectionSet::Reap() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->done_ && it->started_) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : finished) c.thread_.join();
}

void ConnectionSet::StopAll() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    for (Connection& c : connections_) {
      if (c.fd_ >= 0) ::shutdown(c.fd_, SHUT_RDWR);
    }
  }
  // No new connection can be added now; join outside the lock, which the
  // threads need to mark themselves done.
  for (Connection& c : connections_) {
    if (c.thread_.joinable()) c.thread_.join();
  }
  std::lock_guard<std::mutex> lock(lock_);
  connections_.clear();
}

}  // namespace kivo::roads
