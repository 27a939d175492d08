// Clients that hold on to connections, against the real roads on loopback:
// a request that trickles in is cut off at its deadline while an idle
// keep-alive connection is not, a client that opens more connections than
// it may has the extra ones closed at once, and other clients are served
// all the while.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "echo_device.h"
#include "emulator.h"
#include "transport/local_frame.h"
#include "road_test_util.h"
#include "roads/server_threads.h"

namespace kivo::test {
namespace {

using emulator::Emulator;
using emulator::EmulatorOptions;
using std::chrono::milliseconds;

// Long enough that nothing a test waits for runs into it by chance.
constexpr milliseconds kPatience{30000};

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// To the emulator's port on 127.0.0.1, from `source` (any loopback address
// is a client of its own).
Socket ConnectTcp(uint16_t port, const char* source = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
                  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)) {
    ::close(fd);
    fd = -1;
  }
  return Socket(fd);
}

Socket ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    fd = -1;
  }
  return Socket(fd);
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Whatever arrives within `limit`: true once the server closed (or reset)
// the connection.
bool ReadUntilClosed(int fd, milliseconds limit, std::string* got) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd, buffer, sizeof(buffer), 0);
    if (r <= 0) return true;
    got->append(buffer, static_cast<size_t>(r));
  }
}

std::string HttpPost(bool close, size_t padding = 0) {
  const std::string body = Envelope(ApiVersionRequest(padding));
  return std::string("POST /StorageService HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
         "Content-Type: text/xml; charset=utf-8\r\n" +
         "SOAPAction: \"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"\r\n" +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// One answer on a kept connection: its status line's code, 0 when none came.
int ReadHttpAnswer(int fd) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  char buffer[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      if (at != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(at + 16))) break;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    ssize_t r = ::recv(fd, buffer, sizeof(buffer), 0);
    if (r <= 0) break;
    got.append(buffer, static_cast<size_t>(r));
  }
  return got.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// A whole request on a connection of its own from `source`; the answer's
// HTTP status, 0 when the connection failed or closed without one.
int HonestHttpRequest(uint16_t port, const char* source) {
  Socket s = ConnectTcp(port, source);
  if (s.fd() < 0 || !SendAll(s.fd(), HttpPost(true))) return 0;
  return ReadHttpAnswer(s.fd());
}

std::string LocalFrame(size_t padding = 0) {
  std::vector<uint8_t> escaped;
  const std::vector<uint8_t> request = ApiVersionRequest(padding);
  transport::EscapeMessage(request.data(), request.size(), &escaped);
  std::vector<uint8_t> frame = RequestFrame(transport::kLocalMethodName, escaped);
  return std::string(frame.begin(), frame.end());
}

// A whole local transaction; true when a provider-ok reply frame came.
bool HonestLocalRequest(const std::string& socket) {
  Socket s = ConnectUnix(socket);
  std::string reply;
  if (s.fd() < 0 || !SendAll(s.fd(), LocalFrame()) || !ReadUntilClosed(s.fd(), kPatience, &reply)) return false;
  return reply.size() > 8 && reply.compare(4, 4, std::string(4, '\0')) == 0;
}

// The same from another process: the local channel counts connections by
// process. Only plain system calls run in the child.
bool HonestLocalRequestFromAnotherProcess(const std::string& socket) {
  const std::string frame = LocalFrame();
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(2);
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) _exit(3);
    char reply[8];
    size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    while (got < sizeof(reply) && ::poll(&p, 1, static_cast<int>(kPatience.count())) > 0) {
      ssize_t r = ::recv(fd, reply + got, sizeof(reply) - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    const bool ok = got == sizeof(reply) && reply[4] == 0 && reply[5] == 0 && reply[6] == 0 && reply[7] == 0;
    _exit(ok ? 0 : 4);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Of `sockets`, how many the server closes without a byte sent on them,
// waiting until `expected` are or kPatience has passed.
size_t CountClosedByServer(const std::vector<Socket>& sockets, size_t expected) {
  std::vector<bool> closed(sockets.size(), false);
  size_t count = 0;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (count < expected && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> open;
    std::vector<size_t> index;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (closed[i]) continue;
      open.push_back({sockets[i].fd(), POLLIN, 0});
      index.push_back(i);
    }
    if (::poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t k = 0; k < open.size(); ++k) {
      char byte;
      if (open[k].revents != 0 && ::recv(open[k].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        closed[index[k]] = true;
        ++count;
      }
    }
  }
  return count;
}

class SlowClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<Emulator> Start(EmulatorOptions options) {
    options.authSchemes = roads::kAuthNone;
    options.providerDir = dir_.File("provider");
    options.observer = [this](const roads::CompletedRequest& r) {
      std::lock_guard<std::mutex> hold(lock_);
      notes_.push_back(r.note);
    };
    std::string error;
    auto emulator = Emulator::Start(options, std::make_unique<EchoDevice>(), &error);
    EXPECT_NE(emulator, nullptr) << error;
    return emulator;
  }
  size_t NotesWith(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const std::string& note : notes_) n += note.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // A road reports a request once it is done with it, which may be just
  // after the client has seen the end of its connection.
  size_t AwaitNotesWith(const std::string& text, size_t expected) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (NotesWith(text) < expected && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(10));
    return NotesWith(text);
  }

  TempDir dir_;
  std::mutex lock_;
  std::vector<std::string> notes_;  // guarded by lock_
};

// A request sent a byte at a time, never quite done: the road ends it at
// its deadline (long before the trickle would end), whichever road.
TEST_F(SlowClientTest, TricklingRequestIsCutOffAtItsDeadline) {
  EmulatorOptions options;
  options.requestDeadlineMs = 300;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  struct Road {
    const char* name;
    std::function<Socket()> connect;
    std::string request;  // sent a byte every 20 ms: 20 s and more in all
  };
  const Road roads[] = {
      {"http", [&] { return ConnectTcp(emulator->HttpPort()); }, HttpPost(false, 800)},
      {"local", [&] { return ConnectUnix(emulator->PrimarySocketPath()); }, LocalFrame(1000)},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_GT(road.request.size(), 1000u);
    Socket s = road.connect();
    ASSERT_GE(s.fd(), 0);
    size_t sent = 0;
    bool ended = false;  // the server answered or closed
    while (!ended && sent < road.request.size()) {
      if (::send(s.fd(), road.request.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      pollfd p{s.fd(), POLLIN, 0};
      ended = ::poll(&p, 1, 20) > 0;
    }
    EXPECT_LT(sent, road.request.size()) << "the whole request went in, a byte at a time";
    std::string rest;
    EXPECT_TRUE(ReadUntilClosed(s.fd(), kPatience, &rest));
  }
  EXPECT_EQ(AwaitNotesWith("within its deadline of 300 ms", 2), 2u);
  EXPECT_EQ(HonestHttpRequest(emulator->HttpPort(), "127.0.0.1"), 200);
  EXPECT_TRUE(HonestLocalRequest(emulator->PrimarySocketPath()));
}

// The deadline covers one request from its first byte: a keep-alive
// connection idle for longer between two requests carries both.
TEST_F(SlowClientTest, IdleKeptConnectionOutlivesTheDeadline) {
  EmulatorOptions options;
  options.requestDeadlineMs = 200;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  Socket s = ConnectTcp(emulator->HttpPort());
  ASSERT_GE(s.fd(), 0);
  std::this_thread::sleep_for(milliseconds(600));  // before the first request, too
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendAll(s.fd(), HttpPost(false)));
    EXPECT_EQ(ReadHttpAnswer(s.fd()), 200);
    std::this_thread::sleep_for(milliseconds(600));
  }
  EXPECT_EQ(NotesWith("deadline"), 0u);
}

// One client opens many more connections than it may and sends nothing:
// the extra ones are closed at once (and reported), the ones it holds stay
// open, and other clients are served meanwhile. Once it lets go, it is
// served again. 300 is more than a road took in all before limits were
// kept per client.
TEST_F(SlowClientTest, OneClientCannotTakeEveryConnection) {
  constexpr size_t kCap = 8;
  constexpr size_t kGreedy = 300;
  EmulatorOptions options;
  options.maxConnectionsPerClient = kCap;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  struct Road {
    const char* name;
    std::function<Socket()> connect;
    std::string client;  // as the refusal names it
    std::function<bool()> otherClientServed;
    std::function<bool()> sameClientServed;
  };
  const std::string socket = emulator->PrimarySocketPath();
  const uint16_t port = emulator->HttpPort();
  const Road roads[] = {
      {"http", [&] { return ConnectTcp(port); }, "from 127.0.0.1 already open",
       [&] { return HonestHttpRequest(port, "127.0.0.2") == 200; },
       [&] { return HonestHttpRequest(port, "127.0.0.1") == 200; }},
      {"local", [&] { return ConnectUnix(socket); }, "from pid " + std::to_string(::getpid()),
       [&] { return HonestLocalRequestFromAnotherProcess(socket); }, [&] { return HonestLocalRequest(socket); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    {
      std::vector<Socket> greedy;
      for (size_t i = 0; i < kGreedy; ++i) {
        greedy.push_back(road.connect());
        ASSERT_GE(greedy.back().fd(), 0) << i;
      }
      EXPECT_EQ(CountClosedByServer(greedy, kGreedy - kCap), kGreedy - kCap);
      EXPECT_EQ(NotesWith(road.client), kGreedy - kCap);
      EXPECT_TRUE(road.otherClientServed());
      // The ones it holds are still open.
      std::vector<pollfd> held;
      for (const Socket& s : greedy) held.push_back({s.fd(), POLLIN, 0});
      EXPECT_EQ(::poll(held.data(), held.size(), 0), static_cast<int>(kGreedy - kCap));
    }
    // Its connections closed, it is served again once the road has seen
    // them end, and then one connection after another: every ended
    // connection gave its place back.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!road.sameClientServed() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(50));
    for (size_t i = 0; i < 3 * kCap; ++i) ASSERT_TRUE(road.sameClientServed()) << i;
  }
}

// Threads refused to the roads' connections, as at a process's thread
// limit: the next threadsToRefuse thread starts fail.
std::atomic<int> threadsToRefuse{0};

std::thread RefusingThreadStarter(std::function<void()> body) {
  int left = threadsToRefuse.load();
  while (left > 0 && !threadsToRefuse.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread limit reached");
  return std::thread(std::move(body));
}

// A connection for which no thread can be made is closed and reported, and
// its place is given back: after more such connections than one client may
// hold, the road still serves that client, and goes on accepting.
TEST_F(SlowClientTest, ConnectionWithoutAThreadGivesItsPlaceBack) {
  constexpr size_t kCap = 4;
  constexpr size_t kRefused = 3 * kCap;
  EmulatorOptions options;
  options.maxConnectionsPerClient = kCap;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  roads::SetThreadStarterForTesting(RefusingThreadStarter);
  struct Restore {
    ~Restore() { roads::SetThreadStarterForTesting(nullptr); }
  } restore;
  struct Road {
    const char* name;
    std::function<Socket()> connect;
    std::function<bool()> served;
  };
  const std::string socket = emulator->PrimarySocketPath();
  const uint16_t port = emulator->HttpPort();
  const Road roads[] = {
      {"http", [&] { return ConnectTcp(port); }, [&] { return HonestHttpRequest(port, "127.0.0.1") == 200; }},
      {"local", [&] { return ConnectUnix(socket); }, [&] { return HonestLocalRequest(socket); }},
  };
  size_t refusedSoFar = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    threadsToRefuse = static_cast<int>(kRefused);
    std::vector<Socket> refused;
    for (size_t i = 0; i < kRefused; ++i) {
      refused.push_back(road.connect());
      ASSERT_GE(refused.back().fd(), 0) << i;
    }
    EXPECT_EQ(CountClosedByServer(refused, kRefused), kRefused);
    refusedSoFar += kRefused;
    EXPECT_EQ(AwaitNotesWith("no thread could be started for it (thread limit reached", refusedSoFar), refusedSoFar);
    EXPECT_EQ(threadsToRefuse.load(), 0);
    for (size_t i = 0; i < 2 * kCap; ++i) ASSERT_TRUE(road.served()) << i;
  }
}

}  // namespace
}  // namespace kivo::test
