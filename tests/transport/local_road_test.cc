// The client side of the local channel against a tiny provider in the test
// (a real one would never produce the broken frames).
#include "transport/local_road.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "platform/thread_state.h"
#include "transport/local_frame.h"

namespace kivo::transport {
namespace {

using platform::MallocBuffer;
using platform::SetThreadPrepared;

std::string MakeTempDir() {
  char pattern[] = "/tmp/kivo-local-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "";
}

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> bytes(4);
  base::StoreU32(bytes.data(), v);
  return bytes;
}

// Serves one socket; each accepted connection reads one request frame and
// sends what the script returns (raw bytes, the frame count included). An
// empty reply says nothing until the client gives up; with silentFor, a
// reply is followed by that long a silence, the connection open, unless the
// client leaves first.
class Provider {
 public:
  using Script = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& requestFrame)>;
  Provider(const std::string& path, Script script, std::chrono::seconds silentFor = std::chrono::seconds(0))
      : path_(path), script_(std::move(script)), silentFor_(silentFor) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Provider() {
    Stop();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Ends the provider's thread; what it counted is final then.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int requests() const { return requests_.load(); }
  // Silences that ended because the client closed its end.
  int clientsLeftDuringSilence() const { return clientsLeft_.load(); }
  std::vector<uint8_t> lastFrame;

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::vector<uint8_t> frame;
      if (ReadFrame(c, &frame, FrameBounds{}) == kSuccess) {
        ++requests_;
        lastFrame = frame;
        const std::vector<uint8_t> reply = script_(frame);
        if (!reply.empty()) WriteExactly(c, reply.data(), reply.size());
        if (reply.empty()) {
          StaySilent(c, std::chrono::steady_clock::time_point::max());
        } else if (silentFor_.count() > 0) {
          StaySilent(c, std::chrono::steady_clock::now() + silentFor_);
        }
      }
      ::close(c);
    }
  }
  // Says nothing until the client closes its end, the provider stops or the
  // silence ends; counts the first.
  void StaySilent(int c, std::chrono::steady_clock::time_point end) {
    const auto left = [c] {
      char byte;
      return ::recv(c, &byte, 1, MSG_DONTWAIT) == 0;
    };
    while (!left()) {
      if (stop_ || std::chrono::steady_clock::now() >= end) {
        // A client that left before the stop is still seen as gone.
        if (left()) break;
        return;
      }
      ::usleep(10000);
    }
    ++clientsLeft_;
  }
  std::string path_;
  Script script_;
  std::chrono::seconds silentFor_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> clientsLeft_{0};
  std::thread thread_;
};

std::vector<uint8_t> Reply(uint32_t status, const std::vector<uint8_t>& escaped) {
  std::vector<uint8_t> frame;
  for (uint8_t b : U32(static_cast<uint32_t>(4 + escaped.size()))) frame.push_back(b);
  for (uint8_t b : U32(status)) frame.push_back(b);
  for (uint8_t b : escaped) frame.push_back(b);
  return frame;
}

class LocalChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    setenv("KIVOLIB_PROVIDER_DIR", dir_.c_str(), 1);
    SetThreadPrepared(true);
    SetLocalChannelTimeoutForTesting(2);
  }
  void TearDown() override {
    SetLocalChannelTimeoutForTesting(0);
    SetThreadPrepared(false);
    unsetenv("KIVOLIB_PROVIDER_DIR");
    ::rmdir(dir_.c_str());
  }
  std::string Primary() const { return dir_ + "/primary.sock"; }
  std::string Fallback() const { return dir_ + "/fallback.sock"; }

  struct Outcome {
    ResultCode result;
    bool alternate;
    std::vector<uint8_t> response;
    bool hasResponse;
  };
  Outcome Run(const std::vector<uint8_t>& request) {
    MallocBuffer response;
    uint32_t length = 0;
    bool alternate = true;
    const ResultCode r = LocalTransaction(request.empty() ? nullptr : request.data(),
                                          static_cast<uint32_t>(request.size()), &response, &length, &alternate);
    Outcome o{r, alternate, {}, static_cast<bool>(response)};
    if (response) o.response.assign(response.get(), response.get() + length);
    return o;
  }
  std::string dir_;
};

const std::vector<uint8_t> kRequest = {0x01, 0x00, 0x02};
const std::vector<uint8_t> kResponse = {0x07, 0x00, 0x08, 0x00};

std::vector<uint8_t> GoodReply(const std::vector<uint8_t>&) {
  // 07 00 08 00 escaped, ending with a single zero byte: 07 00 01 08 00 01 00.
  return Reply(0, {0x07, 0x00, 0x01, 0x08, 0x00, 0x01, 0x00});
}

TEST_F(LocalChannel, PrimaryAnswersWithTheExactRequestFrame) {
  Provider primary(Primary(), GoodReply);
  Outcome o = Run(kRequest);
  ASSERT_EQ(o.result, kSuccess);
  EXPECT_FALSE(o.alternate);
  EXPECT_EQ(o.response, kResponse);
  std::vector<uint8_t> expected(kLocalMethodName, kLocalMethodName + sizeof kLocalMethodName);
  for (uint8_t b : {0x01, 0x00, 0x01, 0x02, 0x00, 0x00}) expected.push_back(b);
  EXPECT_EQ(primary.lastFrame, expected);
}

TEST_F(LocalChannel, FallbackOnlyWhenThePrimaryCannotBeConnected) {
  Provider fallback(Fallback(), GoodReply);
  {
    Outcome o = Run(kRequest);  // primary absent
    EXPECT_EQ(o.result, kSuccess);
    EXPECT_TRUE(o.alternate);
    EXPECT_EQ(o.response, kResponse);
  }
  {
    // A primary socket nobody listens on: refused.
    const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Primary().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(dead);
    Outcome o = Run(kRequest);
    EXPECT_EQ(o.result, kSuccess);
    EXPECT_TRUE(o.alternate);
    ::unlink(Primary().c_str());
  }
  {
    // A primary that connects and then fails: no fallback.
    Provider primary(Primary(), [](const std::vector<uint8_t>&) { return Reply(kProviderNoInstance, {}); });
    const int before = fallback.requests();
    Outcome o = Run(kRequest);
    EXPECT_EQ(o.result, kLocalTransportFailed);
    EXPECT_FALSE(o.alternate);
    EXPECT_EQ(fallback.requests(), before);
    // The next transaction through the primary reads 0 again.
  }
}

TEST_F(LocalChannel, BrokenRepliesFailWith4101) {
  struct Case {
    const char* name;
    Provider::Script script;
    // A reply followed by silence: the client's limit is set well beyond
    // it, so the client leaves first only when it refused on what it read.
    bool thenSilent = false;
  } cases[] = {
      {"non-zero status", [](const std::vector<uint8_t>&) { return Reply(kProviderUnknownMethod, {}); }},
      {"count above 1 MiB", [](const std::vector<uint8_t>&) { return U32((1u << 20) + 1); }},
      {"count below a status", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{2, 0, 0, 0, 0, 0}; }},
      {"closed early",
       [](const std::vector<uint8_t>&) {
         std::vector<uint8_t> r = GoodReply({});
         r.resize(r.size() - 2);
         return r;
       }},
      {"half a count", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{9, 0}; }},
      {"never answers", [](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }},
      {"count below a status, then silence", [](const std::vector<uint8_t>&) { return U32(2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Provider primary(Primary(), c.script, std::chrono::seconds(c.thenSilent ? 10 : 0));
    if (c.thenSilent) SetLocalChannelTimeoutForTesting(120);
    Outcome o = Run(kRequest);
    SetLocalChannelTimeoutForTesting(2);
    EXPECT_EQ(o.result, kLocalTransportFailed);
    EXPECT_FALSE(o.hasResponse);
    if (c.thenSilent) {
      primary.Stop();
      EXPECT_EQ(primary.clientsLeftDuringSilence(), 1);
    }
  }
}

TEST_F(LocalChannel, RefusedBeforeAnyConnection) {
  Provider primary(Primary(), GoodReply);
  EXPECT_EQ(Run({}).result, kGeneralFailure);
  SetThreadPrepared(false);
  EXPECT_EQ(Run(kRequest).result, kThreadNotInitialized);
  SetThreadPrepared(true);
  EXPECT_EQ(primary.requests(), 0);
  ::unsetenv("KIVOLIB_PROVIDER_DIR");
  setenv("KIVOLIB_PROVIDER_DIR", (dir_ + "/absent").c_str(), 1);
  EXPECT_EQ(Run(kRequest).result, kLocalTransportFailed);  // neither socket
}

}  // namespace
}  // namespace kivo::transport
