// The kivo-device program as a user runs it: started with --ready-file on
// port 0, used through curl, reset with SIGUSR1, stopped with SIGTERM,
// restarted on the same --state, refused on a locked state file, and
// refusing bad options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "emulator/device/device_client.h"
#include "road_client_device.h"
#include "test_certs.h"

extern char** environ;

namespace kivo::test {
namespace {

using testing::DeviceClient;

constexpr char kPassword[] = "program-pass";

// One run of the program, its output in files of the test's directory.
class Program {
 public:
  Program(const TempDir& dir, const std::string& name, std::vector<std::string> args) : dir_(dir), name_(name) {
    std::vector<std::string> argv = {KIVO_DEVICE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir.File(name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, dir.File(name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Waits for the ready file; false when the program ended first or took
  // longer than ten seconds.
  bool WaitReady(const std::string& readyFile) {
    for (int i = 0; i < 1000; ++i) {
      if (!ReadFile(readyFile).empty()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The exit status, or -1 when the program did not exit normally.
  int Wait() {
    if (!exited_) {
      ::waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  std::string Out() const { return ReadFile(dir_.File(name_ + ".out")); }
  std::string Err() const { return ReadFile(dir_.File(name_ + ".err")); }
  bool started() const { return pid_ > 0; }

 private:
  const TempDir& dir_;
  std::string name_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

std::map<std::string, std::string> ReadyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  std::string text = ReadFile(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return values;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() { passwordFile_ = dir_.Write("password", std::string(kPassword) + "\n"); }
  std::vector<std::string> Args(const std::string& ready, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--http-port", "0", "--password-file", passwordFile_, "--provider-dir",
                                     dir_.File("provider"), "--ready-file", ready};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  TempDir dir_;
  std::string passwordFile_;
};

TEST_F(ProgramTest, ServesStopsOnSigtermAndKeepsItsStateFile) {
  const std::string ready = dir_.File("ready");
  const std::string state = dir_.File("state.db");
  const std::vector<uint8_t> data = {9, 0, 8, 0, 7};
  uint32_t block = 0;
  {
    Program program(dir_, "first", Args(ready, {"--state", state, "--verbose"}));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.WaitReady(ready)) << program.Err();
    std::map<std::string, std::string> values = ReadyValues(ready);
    ASSERT_EQ(values.count("HTTP_URL"), 1u) << ReadFile(ready);
    EXPECT_EQ(values["PRIMARY_SOCKET"], dir_.File("provider") + "/primary.sock");
    EXPECT_NE(program.Out().find(values["HTTP_URL"]), std::string::npos) << program.Out();

    RoadClientDevice road(CurlSender(dir_, values["HTTP_URL"], "admin", kPassword));
    DeviceClient client(road);
    ASSERT_EQ(client.Register(), 0u);
    block = client.Allocate(32);
    ASSERT_EQ(client.Write(block, 0, data), 0u);

    // A second emulator on the same state file is refused.
    Program second(dir_, "second", Args(dir_.File("ready2"), {"--state", state, "--local-sockets", "none"}));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_FALSE(second.Err().empty());

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Err();
    EXPECT_TRUE(ReadFile(ready).empty());  // removed at exit
    // --verbose: one line per request, and never the password.
    std::string log = program.Err();
    EXPECT_NE(log.find("RegisterApplication"), std::string::npos) << log;
    EXPECT_NE(log.find("WriteBlock"), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
  }
  Program restarted(dir_, "restarted", Args(ready, {"--state", state, "--local-sockets", "fallback"}));
  ASSERT_TRUE(restarted.WaitReady(ready)) << restarted.Err();
  std::map<std::string, std::string> values = ReadyValues(ready);
  ASSERT_EQ(values.count("FALLBACK_SOCKET"), 1u);
  RoadClientDevice road(LocalSender(values["FALLBACK_SOCKET"]));
  DeviceClient client(road);
  ASSERT_EQ(client.Register(), 0u);
  std::vector<uint8_t> got;
  ASSERT_EQ(client.Read(block, 0, static_cast<uint32_t>(data.size()), &got), 0u);
  EXPECT_EQ(got, data);
  restarted.Signal(SIGINT);
  EXPECT_EQ(restarted.Wait(), 0);
}

TEST_F(ProgramTest, Sigusr1EmptiesTheStateWithoutARestart) {
  const std::string ready = dir_.File("ready");
  Program program(dir_, "reset", Args(ready));
  ASSERT_TRUE(program.WaitReady(ready)) << program.Err();
  RoadClientDevice road(LocalSender(ReadyValues(ready)["PRIMARY_SOCKET"]));
  DeviceClient client(road);
  ASSERT_EQ(client.Register(), 0u);
  ASSERT_NE(client.Allocate(16), 0u);
  program.Signal(SIGUSR1);
  // The reset happens on the program's own time; wait until the block list
  // of a fresh registration is empty.
  bool emptied = false;
  for (int i = 0; i < 200 && !emptied; ++i) {
    DeviceClient again(road);
    if (again.Register() == 0) {
      testing::Reply blocks = again.Call(testing::cmd::kGetAllocatedBlocks, testing::Params().U32(0).U32(0));
      emptied = blocks.result == 0 && DeviceClient::Entries(blocks).empty();
    }
    if (!emptied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(emptied);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST_F(ProgramTest, ServesHttpsWhenGivenACertificate) {
  TestCa ca;
  ca.WriteCertificate(dir_.File("ca.pem"));
  IssuedCertificate server = MakeServerCertificate(ca);
  server.WriteCertificate(dir_.File("cert.pem"));
  server.WriteKey(dir_.File("key.pem"));
  const std::string ready = dir_.File("ready");
  Program program(dir_, "https", Args(ready, {"--no-http", "--https-port", "0", "--cert", dir_.File("cert.pem"),
                                              "--key", dir_.File("key.pem"), "--local-sockets", "none"}));
  ASSERT_TRUE(program.WaitReady(ready)) << program.Err();
  std::map<std::string, std::string> values = ReadyValues(ready);
  EXPECT_EQ(values.count("HTTP_URL"), 0u);
  ASSERT_EQ(values.count("HTTPS_URL"), 1u);
  RoadClientDevice road(CurlSender(dir_, values["HTTPS_URL"], "admin", kPassword, {"--cacert", dir_.File("ca.pem")}));
  DeviceClient client(road);
  EXPECT_EQ(client.Register(), 0u);
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST_F(ProgramTest, BadOptionsAreRefusedWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"--http-port", "70000"}, "--http-port"},
      {{"--http-port"}, "needs a value"},
      {{"--auth-schemes", "kerberos"}, "--auth-schemes"},
      {{"--local-sockets", "some"}, "--local-sockets"},
      {{"--legacy-mode", "maybe"}, "--legacy-mode"},
      {{"--code-version", "=1"}, "--code-version"},
      {{"--timeouts", "5"}, "--timeouts"},
      {{"--api-version", "1"}, "--api-version"},
      {{"--max-registrations", "0"}, "--max-registrations"},
      {{"--require-client-cert"}, "--cert"},
      {{"--cert", "c.pem", "--require-client-cert"}, "--client-ca"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--password-file", passwordFile_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Program program(dir_, "bad" + std::to_string(n++), args);
    EXPECT_EQ(program.Wait(), 2);
    EXPECT_NE(program.Err().find(c.message), std::string::npos) << program.Err();
  }
  // No password anywhere: refused unless authentication is off.
  ::unsetenv("KIVO_DEVICE_PASSWORD");
  Program noPassword(dir_, "nopass", {"--http-port", "0"});
  EXPECT_EQ(noPassword.Wait(), 2);
  EXPECT_NE(noPassword.Err().find("no password"), std::string::npos);
}

TEST_F(ProgramTest, HelpDocumentsEveryOption) {
  Program program(dir_, "help", {"--help"});
  EXPECT_EQ(program.Wait(), 0);
  std::string help = program.Out();
  for (const char* option :
       {"--listen", "--http-port", "--no-http", "--https-port", "--cert", "--key", "--client-ca",
        "--require-client-cert", "--provider-dir", "--local-sockets", "--user", "--password-file", "--auth-schemes",
        "--state", "--legacy-mode", "--code-version", "--wrap-keys", "--capacity", "--max-blocks",
        "--max-message-size", "--timeouts", "--api-version", "--max-registrations", "--ready-file", "--verbose",
        "--help", "--version", "KIVO_DEVICE_PASSWORD", "SIGUSR1", "NOTIFY_SOCKET"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  Program version(dir_, "version", {"--version"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Out(), "kivo-device " KIVO_VERSION "\n");
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }
  // The next datagram; empty after a minute without one.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ProgramTest, TellsItsServiceManagerWhenItServesAndWhenItStops) {
  NotifySocket manager(dir_.File("notify"));
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", dir_.File("notify").c_str(), 1);
  Program program(dir_, "notify", Args(dir_.File("ready")));
  ::unsetenv("NOTIFY_SOCKET");
  const std::string ready = manager.Receive();
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  // Ready means serving: the URL of the status line answers at once.
  const size_t at = ready.find("http://");
  ASSERT_NE(at, std::string::npos) << ready;
  const std::string url = ready.substr(at, ready.find_first_of(", \n", at) - at);
  RoadClientDevice road(CurlSender(dir_, url, "admin", kPassword));
  DeviceClient client(road);
  EXPECT_EQ(client.Register(), 0u);
  program.Signal(SIGTERM);
  EXPECT_NE(manager.Receive().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(program.Wait(), 0) << program.Err();
}

TEST_F(ProgramTest, BusyPortFailsTheStart) {
  const std::string ready = dir_.File("ready");
  Program first(dir_, "busy1", Args(ready, {"--local-sockets", "none"}));
  ASSERT_TRUE(first.WaitReady(ready)) << first.Err();
  std::string url = ReadyValues(ready)["HTTP_URL"];
  std::string port = url.substr(url.rfind(':') + 1, url.find('/', 8) - url.rfind(':') - 1);
  Program second(dir_, "busy2", {"--http-port", port, "--password-file", passwordFile_, "--local-sockets", "none"});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Err().find("cannot listen"), std::string::npos) << second.Err();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace
}  // namespace kivo::test
