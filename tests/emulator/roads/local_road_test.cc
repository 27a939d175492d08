// The local channel's provider through real Unix sockets: escaping both
// ways as the library's own codec writes and reads it, the provider
// statuses of broken frames, road faults, and the socket file's life.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "echo_device.h"
#include "emulator.h"
#include "transport/local_frame.h"
#include "base/bytes.h"
#include "road_test_util.h"
#include "roads/provider_codec.h"

namespace kivo::test {
namespace {

using device::FaultKind;
using device::RequestLogEntry;
using emulator::Emulator;
using emulator::EmulatorOptions;

struct LocalReply {
  bool connected = false;
  bool framed = false;            // a complete reply frame came back
  uint32_t providerStatus = 0;
  std::vector<uint8_t> message;   // decoded with the library's reader
  size_t frameSize = 0;
};

LocalReply Exchange(const std::string& socket, const std::vector<uint8_t>& raw) {
  LocalReply reply;
  std::vector<uint8_t> bytes;
  reply.connected = LocalExchange(socket, raw, &bytes);
  base::ByteView view(bytes.data(), bytes.size());
  uint32_t count = 0;
  if (!view.U32At(0, &count) || count != bytes.size() - 4 || !view.U32At(4, &reply.providerStatus)) return reply;
  reply.framed = true;
  reply.frameSize = count;
  platform::MallocBuffer decoded;
  uint32_t length = 0;
  if (reply.providerStatus == 0 && transport::UnescapeMessage(bytes.data() + 8, bytes.size() - 8, &decoded, &length) == 0)
    reply.message.assign(decoded.get(), decoded.get() + length);
  return reply;
}

// A transaction exactly as the library makes it.
LocalReply Transact(const std::string& socket, const std::vector<uint8_t>& request) {
  std::vector<uint8_t> escaped;
  EXPECT_EQ(transport::EscapeMessage(request.data(), request.size(), &escaped), 0u);
  return Exchange(socket, RequestFrame(transport::kLocalMethodName, escaped));
}

class LocalRoadTest : public ::testing::Test {
 protected:
  std::unique_ptr<Emulator> Start(bool primary = true, bool fallback = false) {
    EmulatorOptions options;
    options.enableHttp = false;
    options.providerDir = dir_.File("provider");
    options.servePrimary = primary;
    options.serveFallback = fallback;
    std::string error;
    auto emulator = Emulator::Start(options, std::make_unique<EchoDevice>(), &error);
    EXPECT_NE(emulator, nullptr) << error;
    return emulator;
  }
  TempDir dir_;
};

TEST(ProviderCodecTest, RoundTripsWithTheLibraryCodec) {
  const std::vector<std::vector<uint8_t>> messages = {
      {0x41, 0x42},
      {0x41, 0x42, 0x43},
      {0x01, 0x00, 0x02},
      {0x00},
      {0x41, 0x00},
      {0x00, 0x00, 0x00, 0x00},
      {0x07, 0x00, 0x00, 0x08, 0x00},
  };
  for (const std::vector<uint8_t>& m : messages) {
    SCOPED_TRACE(::testing::PrintToString(m));
    std::vector<uint8_t> escaped;
    ASSERT_EQ(transport::EscapeMessage(m.data(), m.size(), &escaped), 0u);
    std::vector<uint8_t> request;
    ASSERT_TRUE(roads::DecodeProviderRequest(escaped.data(), escaped.size(), &request));
    EXPECT_EQ(request, m);

    std::vector<uint8_t> response = roads::EncodeProviderResponse(m);
    EXPECT_EQ(response.size() % 2, 0u);
    platform::MallocBuffer decoded;
    uint32_t length = 0;
    ASSERT_EQ(transport::UnescapeMessage(response.data(), response.size(), &decoded, &length), 0u);
    EXPECT_EQ(std::vector<uint8_t>(decoded.get(), decoded.get() + length), m);
  }
  // Escaped content without its final padding cannot come from the encoder.
  const std::vector<uint8_t> broken = {0x01, 0x00, 0x01, 0x02};
  std::vector<uint8_t> out;
  EXPECT_FALSE(roads::DecodeProviderRequest(broken.data(), broken.size(), &out));
}

TEST_F(LocalRoadTest, CarriesMessagesThroughBothSockets) {
  auto emulator = Start(true, true);
  ASSERT_NE(emulator, nullptr);
  const std::vector<std::vector<uint8_t>> requests = {
      ApiVersionRequest(),      // zero bytes inside, escaped
      {0x41, 0x42, 0x43, 0x44}, // even, no zero bytes: unchanged
      ApiVersionRequest(3),
  };
  for (const std::string& socket : {emulator->PrimarySocketPath(), emulator->FallbackSocketPath()}) {
    for (const std::vector<uint8_t>& request : requests) {
      LocalReply reply = Transact(socket, request);
      ASSERT_TRUE(reply.framed);
      EXPECT_EQ(reply.providerStatus, 0u);
      // The echo answer: its 24-byte header, then the request exactly; a
      // surplus zero byte would show here.
      ASSERT_EQ(reply.message.size(), 24 + request.size());
      EXPECT_TRUE(std::equal(request.begin(), request.end(), reply.message.begin() + 24));
    }
  }
  std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log.front().road, "local-primary");
  EXPECT_EQ(log.back().road, "local-fallback");
  EXPECT_NE(log[0].connectionId, log[1].connectionId);  // one transaction per connection
}

TEST_F(LocalRoadTest, BrokenFramesGetProviderStatuses) {
  auto emulator = Start();
  ASSERT_NE(emulator, nullptr);
  std::vector<uint8_t> escaped;
  transport::EscapeMessage(ApiVersionRequest().data(), ApiVersionRequest().size(), &escaped);
  auto frameOf = [](std::vector<uint8_t> payload, uint32_t count) {
    std::vector<uint8_t> frame(4 + payload.size());
    base::StoreU32(frame.data(), count);
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
  };
  std::vector<uint8_t> noTerminator(transport::kLocalMethodName,
                                    transport::kLocalMethodName + sizeof(transport::kLocalMethodName) - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    uint32_t status;
  };
  const Case cases[] = {
      {"unknown method", RequestFrame("WmiSomethingElse", escaped), transport::kProviderUnknownMethod},
      {"method of another case", RequestFrame("wmibrenmarkkivotransaction", escaped), transport::kProviderUnknownMethod},
      {"no method terminator", frameOf(noTerminator, static_cast<uint32_t>(noTerminator.size())),
       transport::kProviderMalformedRequest},
      {"count above 1 MiB", frameOf({1, 2, 3}, (1u << 20) + 1), transport::kProviderMalformedRequest},
      {"frame shorter than its count", frameOf({1, 2, 3}, 100), transport::kProviderMalformedRequest},
      {"escaping without padding", RequestFrame(transport::kLocalMethodName, {0x01, 0x00, 0x01, 0x02}),
       transport::kProviderMalformedRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalReply reply = Exchange(emulator->PrimarySocketPath(), c.raw);
    ASSERT_TRUE(reply.framed);
    EXPECT_EQ(reply.providerStatus, c.status);
    EXPECT_EQ(reply.frameSize, 4u);  // a non-zero status ends the frame
  }
  EXPECT_EQ(static_cast<EchoDevice&>(emulator->device()).handled(), 0);
  std::vector<RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].params.at("providerStatus"), transport::kProviderUnknownMethod);
}

TEST_F(LocalRoadTest, RoadFaultsOnTheLocalChannel) {
  auto emulator = Start();
  ASSERT_NE(emulator, nullptr);
  emulator->device().Faults().Add({FaultKind::kDropConnection, 0});
  LocalReply dropped = Transact(emulator->PrimarySocketPath(), ApiVersionRequest());
  EXPECT_TRUE(dropped.connected);
  EXPECT_FALSE(dropped.framed);
  emulator->device().Faults().Add({FaultKind::kSoapStatus, 1});
  EXPECT_EQ(Transact(emulator->PrimarySocketPath(), ApiVersionRequest()).providerStatus, 1u);
  emulator->device().Faults().Add({FaultKind::kDelay, 50});
  EXPECT_EQ(Transact(emulator->PrimarySocketPath(), ApiVersionRequest()).message.size(), 44u);
  EXPECT_EQ(static_cast<EchoDevice&>(emulator->device()).handled(), 1);
}

TEST_F(LocalRoadTest, SocketFileModeStaleFilesAndStop) {
  std::string dir = dir_.MakeDir("provider");
  std::string path = dir + "/primary.sock";
  // A stale socket file: bound once, nobody listening any more.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto emulator = Start();
  ASSERT_NE(emulator, nullptr);
  EXPECT_EQ(emulator->PrimarySocketPath(), path);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(Transact(path, ApiVersionRequest()).providerStatus, 0u);

  // A second provider on the same live socket is refused.
  EmulatorOptions options;
  options.enableHttp = false;
  options.providerDir = dir;
  std::string error;
  EXPECT_EQ(Emulator::Start(options, std::make_unique<EchoDevice>(), &error), nullptr);
  EXPECT_NE(error.find("already serving"), std::string::npos) << error;

  emulator->Stop();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);  // removed at stop

  // Something that is not a socket is never removed.
  dir_.Write("provider/primary.sock", "not a socket");
  EXPECT_EQ(Emulator::Start(options, std::make_unique<EchoDevice>(), &error), nullptr);
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path), "not a socket");
}

}  // namespace
}  // namespace kivo::test
