#include "scripted_server.h"

#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::testing {

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_, 16);
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ScriptedRequest> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (stopping_) return;
      continue;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    const uint64_t id = ++connections_;
    std::lock_guard<std::mutex> guard(lock_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

namespace {

bool ReadRequest(int fd, std::string* pending, ScriptedRequest* out) {
  size_t end;
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
  const std::string head = pending->substr(0, end);
  pending->erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t s1 = requestLine.find(' ');
  const size_t s2 = requestLine.find(' ', s1 + 1);
  out->method = requestLine.substr(0, s1);
  out->target = requestLine.substr(s1 + 1, s2 - s1 - 1);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    out->headers[name] = value;
  }
  const size_t length = out->headers.count("content-length") ? std::stoul(out->headers["content-length"]) : 0;
  while (pending->size() < length) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
  out->body = pending->substr(0, length);
  out->raw = head + "\r\n\r\n" + out->body;
  pending->erase(0, length);
  return true;
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

void ScriptedServer::Serve(int fd, uint64_t id) {
  std::string pending;
  for (;;) {
    ScriptedRequest request;
    if (!ReadRequest(fd, &pending, &request)) break;
    request.connection = id;
    size_t index;
    {
      std::lock_guard<std::mutex> guard(lock_);
      index = requests_.size();
      requests_.push_back(request);
    }
    const ScriptedReply reply = script_(request, index);
    if (reply.hang) {
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      break;
    }
    if (!SendAll(fd, reply.bytes.data(), reply.bytes.size())) break;
    if (reply.endlessChunk > 0) {
      const std::string chunk(reply.endlessChunk, 'A');
      while (!stopping_ && SendAll(fd, chunk.data(), chunk.size())) {
      }
      break;
    }
    if (reply.close) break;
  }
  ::shutdown(fd, SHUT_WR);
  // Until the client's side has acknowledged the end, so that once Closed()
  // counts this connection the client can see that it ended.
  for (int i = 0; i < 2000; ++i) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_FIN_WAIT1) break;
    ::usleep(1000);
  }
  ::shutdown(fd, SHUT_RD);
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& open : open_) {
    if (open == fd) open = -1;
  }
  ::close(fd);
  ++closed_;
}

ScriptedReply ScriptedServer::Http(int status, const std::string& body, const std::string& extraHeaders) {
  ScriptedReply reply;
  reply.bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/xml; charset=utf-8\r\n" +
                extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return reply;
}

std::string ScriptedServer::Envelope(const std::string& bodyXml, bool soap12) {
  const char* env = soap12 ? "http://www.w3.org/2003/05/soap-envelope" : "http://schemas.xmlsoap.org/soap/envelope/";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") + env +
         "\" xmlns:storage1=\"http://kivo.example/platform/client/Storage/2004/01\"><SOAP-ENV:Body>" + bodyXml +
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string ScriptedServer::ResponseEnvelope(uint32_t status, const std::string& base64, bool soap12) {
  return Envelope("<storage1:ExecuteStorageOperationResponse><storage1:Status>" + std::to_string(status) +
                      "</storage1:Status><storage1:Response>" + base64 +
                      "</storage1:Response></storage1:ExecuteStorageOperationResponse>",
                  soap12);
}

}  // namespace kivo::testing
