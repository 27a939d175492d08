// The baselines are only a floor if they send what the library sends: the
// same request line, the same header set (the raw client also in the
// library's order), the same body around the request message. Each client
// goes through a relay of its own that records every byte it sends to the
// emulator; the last request of each is compared with the library's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "bench_support.h"
#include "plain_clients.h"

namespace kivo::bench {
namespace {

// A TCP relay on loopback to the emulator's port that keeps what clients
// sent, connection by connection.
class RecordingRelay {
 public:
  explicit RecordingRelay(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t size = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "relay: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~RecordingRelay() {
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }
  // Everything the clients sent, one string per connection, in order.
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void Accept() {
    for (;;) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(target_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard<std::mutex> guard(lock_);
      const size_t id = sent_.size();
      sent_.emplace_back();
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server, id] { Pump(client, server, static_cast<long>(id)); });
      pumps_.emplace_back([this, client, server] { Pump(server, client, -1); });
    }
  }
  // Copies from one side to the other; id >= 0 records what passed.
  void Pump(int from, int to, long id) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (id >= 0) {
        std::lock_guard<std::mutex> guard(lock_);
        sent_[static_cast<size_t>(id)].append(buffer, static_cast<size_t>(n));
      }
      if (::send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::string> sent_;  // guarded by lock_
  std::vector<int> fds_;           // guarded by lock_
  std::vector<std::thread> pumps_;  // guarded by lock_ while the acceptor runs
};

struct Request {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// The last complete request of the last connection.
Request LastRequest(const std::vector<std::string>& sent) {
  Request last;
  if (sent.empty()) {
    ADD_FAILURE() << "nothing was sent";
    return last;
  }
  const std::string& stream = sent.back();
  size_t at = 0;
  while (at < stream.size()) {
    const size_t end = stream.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    Request r;
    size_t line = at;
    size_t length = 0;
    while (line < end) {
      const size_t next = std::min(stream.find("\r\n", line), end);
      const std::string text = stream.substr(line, next - line);
      if (r.requestLine.empty()) {
        r.requestLine = text;
      } else {
        const size_t colon = text.find(':');
        std::string name = text.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = text.substr(std::min(text.size(), colon + 2));
        if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
        r.headers.emplace_back(name, value);
      }
      line = next + 2;
    }
    r.body = stream.substr(end + 4, length);
    at = end + 4 + length;
    last = r;
  }
  return last;
}

// Digest's per-request values (nonce, count, client nonce, response) and
// the base64 message differ from request to request; the rest may not.
std::string Masked(const std::string& name, const std::string& value) {
  if (name != "authorization") return value;
  std::string out;
  size_t at = 0;
  while (at < value.size()) {
    const size_t eq = value.find('=', at);
    if (eq == std::string::npos) break;
    const std::string field = value.substr(at, eq - at);
    size_t end = value[eq + 1] == '"' ? value.find('"', eq + 2) + 1 : eq + 1;
    end = value.find(',', end);
    if (end == std::string::npos) end = value.size();
    const bool varies = field.find("nonce") != std::string::npos || field.find("response") != std::string::npos ||
                        field.find("nc") != std::string::npos || field.find("opaque") != std::string::npos;
    out += field + "=" + (varies ? std::string("*") : value.substr(eq + 1, end - eq - 1)) + ";";
    at = std::min(value.size(), end + 2);
  }
  return out;
}

std::string MaskedBody(const std::string& body) {
  const size_t open = body.find("<storage1:Request>");
  const size_t close = body.find("</storage1:Request>");
  if (open == std::string::npos || close == std::string::npos) return body;
  return body.substr(0, open) + "[" + std::to_string(close - open) + " bytes]" + body.substr(close);
}

std::string LookUp(const Request& r, const std::string& name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return std::string();
}

std::string WithPort(const std::string& url, int port) {
  const size_t host = url.find("://") + 3;
  const size_t colon = url.find(':', host);
  const size_t path = url.find('/', host);
  return url.substr(0, colon) + ":" + std::to_string(port) + url.substr(path);
}

int PortOf(const std::string& url) {
  const size_t host = url.find("://") + 3;
  return std::atoi(url.c_str() + url.find(':', host) + 1);
}

class WireTest : public ::testing::TestWithParam<Operation> {
 protected:
  static void SetUpTestSuite() {
    uint32_t major = 2, minor = 0, revision = 0;
    ASSERT_EQ(KIVOLIB_Initialize(&major, &minor, &revision), 0u);
  }
  static void TearDownTestSuite() { KIVOLIB_Uninitialize(); }
};

// What the library sends for the operation, and what the baseline sends for
// it, both on the same session.
TEST_P(WireTest, BaselinesSendTheLibrarysRequest) {
  const Operation operation = GetParam();
  Scratch scratch;
  BenchDevice device(scratch, false, "");
  const std::string url = device.RegistrationUrl(RoadKind::kHttp);
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), 0u);
  RecordingRelay libraryRelay(PortOf(url)), rawRelay(PortOf(url)), curlRelay(PortOf(url));
  const ApplicationHandle handle = device.Register(RoadKind::kHttp, "wire", WithPort(url, libraryRelay.port()));
  const uint32_t block = device.AllocateBlock(handle);
  Bytes data(kBlockSize, 0x42);
  uint8_t buffer[kChunk];
  RunLibraryOperation(handle, operation, block, 0, data.data(), buffer);
  const Request library = LastRequest(libraryRelay.Sent());

  RawClient raw(WithPort(url, rawRelay.port()), kUser, kPassword, "");
  CurlClient curl(WithPort(url, curlRelay.port()), kUser, kPassword, "");
  for (PlainClient* client : {static_cast<PlainClient*>(&raw), static_cast<PlainClient*>(&curl)}) {
    for (int i = 0; i < 2; ++i) {  // the second goes with the 401 answered before
      Bytes response;
      ASSERT_TRUE(client->Exchange(client->Wrap(SignedOperation(handle, operation, block, 0, data.data())),
                                   &response));
      VerifyOperationResponse(handle, operation, response, buffer);
    }
  }
  const Request rawRequest = LastRequest(rawRelay.Sent());
  const Request curlRequest = LastRequest(curlRelay.Sent());
  // The library's request is a signed exchange: authenticated and carrying
  // the message.
  ASSERT_EQ(library.requestLine.compare(0, 5, "POST "), 0) << library.requestLine;
  ASSERT_NE(Masked("authorization", "x"), Masked("authorization", LookUp(library, "authorization")));
  ASSERT_NE(library.body.find("<storage1:Request>"), std::string::npos);

  // The raw client: the very request, header by header in the library's
  // order, the Host's port aside (each relay has its own).
  EXPECT_EQ(rawRequest.requestLine, library.requestLine);
  ASSERT_EQ(rawRequest.headers.size(), library.headers.size());
  for (size_t i = 0; i < library.headers.size(); ++i) {
    const auto& [name, value] = library.headers[i];
    EXPECT_EQ(rawRequest.headers[i].first, name);
    if (name != "host") {
      EXPECT_EQ(Masked(name, rawRequest.headers[i].second), Masked(name, value)) << name;
    }
  }
  EXPECT_EQ(MaskedBody(rawRequest.body), MaskedBody(library.body));

  // libcurl: the same header set with the same values, in its own order.
  EXPECT_EQ(curlRequest.requestLine, library.requestLine);
  std::map<std::string, std::string> libraryHeaders, curlHeaders;
  for (const auto& [name, value] : library.headers) libraryHeaders[name] = name == "host" ? "" : Masked(name, value);
  for (const auto& [name, value] : curlRequest.headers) curlHeaders[name] = name == "host" ? "" : value;
  curlHeaders["authorization"] = libraryHeaders["authorization"];  // libcurl writes Digest in its own way
  EXPECT_EQ(curlHeaders, libraryHeaders);
  EXPECT_EQ(MaskedBody(curlRequest.body), MaskedBody(library.body));

  Check(KIVOLIB_UnregisterApplication(handle), "KIVOLIB_UnregisterApplication");
  KIVOLIB_UninitializeCOMinThread();
}

INSTANTIATE_TEST_SUITE_P(Operations, WireTest,
                         ::testing::Values(Operation::kGetBytesAvailable, Operation::kWriteChunk,
                                           Operation::kReadChunk),
                         [](const ::testing::TestParamInfo<Operation>& param) {
                           std::string name = OperationName(param.param);
                           return name.substr(0, name.find(' '));
                         });

}  // namespace
}  // namespace kivo::bench
