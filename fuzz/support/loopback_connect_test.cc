// How the fuzz targets' connect helper ends when no connection can be made:
// a server that refuses is a broken invariant naming the errno; a machine
// with no local port left stops the process with its own status and says so.
#include "support/loopback_connect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <string>
#include <vector>

namespace kivo::fuzz {
namespace {

// A TCP socket bound to 127.0.0.1:port (0: any free one), listening or not;
// -1 when the port is taken.
int BoundSocket(uint16_t port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 4) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(LoopbackConnectDeathTest, RefusingServerIsABrokenInvariantThatNamesTheErrno) {
  // Bound, never listening: every connect to it is refused, however long the
  // helper waits.
  const int closed = BoundSocket(0, false);
  ASSERT_GE(closed, 0);
  LoopbackTcpClient client(PortOf(closed), "the closed server");
  EXPECT_DEATH(client.Connect(), "the closed server does not accept connections any more: [0-9]+ connects over "
                                 "[0-9]+ ms failed, the last with ECONNREFUSED");
  EXPECT_DEATH(ConnectUnix("/nonexistent/road.sock", "the missing road"),
               "the missing road does not accept connections any more: .* ENOENT");
  ::close(closed);
}

// A Unix socket whose accept queue is full refuses a connect with EAGAIN for
// a moment on a busy machine; full through the whole wait, the road stopped
// accepting, which is the fault, not the machine running short.
TEST(LoopbackConnectDeathTest, UnixSocketThatNeverAcceptsIsABrokenInvariant) {
  char directory[] = "/tmp/loopback_connect_test.XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/road.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 0), 0);
  // Fill the queue (one waiting connection with a backlog of 0; a few at
  // most anywhere) and never accept.
  std::vector<int> waiting;
  int error = 0;
  while (error != EAGAIN && waiting.size() < 64) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ASSERT_TRUE(error == 0 || error == EAGAIN) << std::strerror(error);
    if (error == 0)
      waiting.push_back(fd);
    else
      ::close(fd);
  }
  ASSERT_EQ(error, EAGAIN) << "the accept queue never filled";
  EXPECT_DEATH(ConnectUnix(path, "the stuck road"),
               "the stuck road does not accept connections any more: [0-9]+ connects over [0-9]+ ms failed, the "
               "last with EAGAIN");
  for (int fd : waiting) ::close(fd);
  ::close(server);
  ::unlink(path.c_str());
  ::rmdir(directory);
}

// Only where few_ports.sh made a namespace with local ports 40000-40007.
TEST(LoopbackConnectDeathTest, MachineWithoutPortsStopsWithItsOwnStatus) {
  if (std::getenv("KIVO_IN_FEW_PORTS") == nullptr) GTEST_SKIP() << "needs support/few_ports.sh";
  const int server = BoundSocket(40000, true);
  ASSERT_GE(server, 0);
  std::vector<int> taken;
  for (uint16_t port = 40001; port <= 40007; ++port) {
    const int fd = BoundSocket(port, false);
    ASSERT_GE(fd, 0) << "port " << port;
    taken.push_back(fd);
  }
  // Every local port is bound now, the server's included.
  LoopbackTcpClient client(40000, "the server");
  EXPECT_EXIT(client.Connect(), testing::ExitedWithCode(kEnvironmentExhausted),
              "the server: the machine lacks what a connection needs: .* EADDR(INUSE|NOTAVAIL).*not a fault of "
              "the server");
  for (int fd : taken) ::close(fd);
  ::close(server);
}

}  // namespace
}  // namespace kivo::fuzz
