#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "transport/local_frame.h"
#include "support/check.h"
#include "transport/soap_transaction.h"

namespace kivo::fuzz {

namespace {

// Largest request the server takes; the library's envelopes are a few KiB.
constexpr size_t kMaxRequest = 1u << 20;

// The Content-Length of a request head, 0 when absent.
size_t ContentLength(const std::string& head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

LoopbackHttpServer& LoopbackHttpServer::Get() {
  static LoopbackHttpServer* server = new LoopbackHttpServer;  // serves until the process ends
  return *server;
}

LoopbackHttpServer::LoopbackHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, SOMAXCONN) == 0 &&
                 ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
             "cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  FUZZ_CHECK(::pipe2(wake_, O_CLOEXEC) == 0, "pipe");
  std::thread([this] { Serve(); }).detach();
}

void LoopbackHttpServer::AnswerWithBody(const std::string& body) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_ = body;
  raw_ = false;
}

void LoopbackHttpServer::AnswerRaw(const std::string& response) {
  std::lock_guard<std::mutex> lock(lock_);
  answer_ = response;
  raw_ = true;
}

void LoopbackHttpServer::CloseConnections() {
  std::unique_lock<std::mutex> lock(lock_);
  const uint64_t ticket = ++closesAsked_;
  const char byte = 0;
  FUZZ_CHECK(::write(wake_[1], &byte, 1) == 1, "cannot wake the loopback HTTP server");
  FUZZ_CHECK(closed_.wait_for(lock, std::chrono::seconds(20), [&] { return closesDone_ >= ticket; }),
             "the loopback HTTP server did not close its connections within 20 s");
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpRequest LoopbackHttpServer::LastRequest() const {
  std::lock_guard<std::mutex> lock(lock_);
  return last_;
}

uint64_t LoopbackHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return requests_;
}

std::string LoopbackHttpServer::Reply(bool* close) const {
  std::lock_guard<std::mutex> lock(lock_);
  *close = raw_;
  if (raw_) return answer_;
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(answer_.size()) + "\r\n\r\n" + answer_;
}

void LoopbackHttpServer::Serve() {
  std::map<int, std::string> pending;  // connection -> bytes received and not yet answered
  for (;;) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const auto& entry : pending) fds.push_back({entry.first, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      char bytes[64];
      (void)!::read(wake_[0], bytes, sizeof bytes);
      for (const auto& entry : pending) ::close(entry.first);
      pending.clear();
      std::lock_guard<std::mutex> lock(lock_);
      closesDone_ = closesAsked_;
      closed_.notify_all();
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        pending[fd];
      } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        // Out of descriptors or buffers: the connection stays queued, and the
        // listener readable; pause instead of spinning on it.
        ::usleep(10000);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      std::string& in = pending[fd];
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      bool close = n <= 0 || in.size() + static_cast<size_t>(n) > kMaxRequest;
      if (!close) in.append(chunk, static_cast<size_t>(n));
      // Answer every complete request in what arrived.
      while (!close) {
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const size_t bodyLength = ContentLength(in.substr(0, end + 2));
        if (in.size() < end + 4 + bodyLength) break;
        std::string reply;
        {
          std::lock_guard<std::mutex> lock(lock_);
          last_.head = in.substr(0, end + 2);
          last_.body = in.substr(end + 4, bodyLength);
          requests_ += 1;
        }
        in.erase(0, end + 4 + bodyLength);
        reply = Reply(&close);
        if (!transport::WriteExactly(fd, reply.data(), reply.size())) close = true;
      }
      if (close) {
        ::close(fd);
        pending.erase(fd);
      }
    }
  }
}

ResultCode PostThroughSoap(const std::string& url, const uint8_t* message, size_t length,
                           transport::TransactionOutcome* outcome, uint32_t* networkError) {
  transport::TransactionRequest request;
  request.url = url.c_str();
  request.userName = u"admin";
  request.password = u"secret";
  request.request = message;
  request.requestLength = static_cast<uint32_t>(length);
  return transport::SoapTransaction(request, outcome, networkError);
}

}  // namespace kivo::fuzz
