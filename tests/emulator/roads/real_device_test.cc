// The roads in front of the real device core: a registration whose signed
// answer the library's own CheckResponse accepts, then block writes and
// reads, through curl over HTTP and HTTPS and through the local channel.
// Any byte a road added, dropped or changed would break a digest here.
#include <gtest/gtest.h>

#include "emulator.h"
#include "emulator/device/device_client.h"
#include "road_client_device.h"
#include "test_certs.h"

namespace kivo::test {
namespace {

using emulator::Emulator;
using emulator::EmulatorOptions;
using testing::DeviceClient;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "device-pass";

void RegisterWriteRead(device::Device& road) {
  DeviceClient client(road);
  ASSERT_EQ(client.Register(), 0u);
  // Zero bytes and an odd length exercise the local channel's escaping.
  const std::vector<uint8_t> data = {0, 1, 0, 0, 2, 3, 0};
  uint32_t block = client.Allocate(64);
  ASSERT_NE(block, 0u);
  ASSERT_EQ(client.Write(block, 3, data), 0u);
  std::vector<uint8_t> got;
  ASSERT_EQ(client.Read(block, 3, static_cast<uint32_t>(data.size()), &got), 0u);
  EXPECT_EQ(got, data);
}

class RealDeviceRoadTest : public ::testing::Test {
 protected:
  std::unique_ptr<Emulator> Start(EmulatorOptions options) {
    options.user = kUser;
    options.password = kPassword;
    std::string error;
    auto emulator = Emulator::Start(options, &error);
    EXPECT_NE(emulator, nullptr) << error;
    return emulator;
  }
  TempDir dir_;
};

TEST_F(RealDeviceRoadTest, CurlDigestOverHttp) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  RoadClientDevice road(CurlSender(dir_, emulator->HttpUrl(), kUser, kPassword));
  RegisterWriteRead(road);
  std::vector<device::RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().road, "http");
  EXPECT_EQ(log.back().httpStatus, 200);
  EXPECT_EQ(log.back().authScheme, "Digest");
}

TEST_F(RealDeviceRoadTest, CurlOverHttpsWithClientCertificate) {
  TestCa ca;
  ca.WriteCertificate(dir_.File("ca.pem"));
  MakeServerCertificate(ca).WriteCombined(dir_.File("server.pem"));
  MakeClientCertificate(ca, "Client", {kOidClientAuth, kOidLocalAccess}).WriteCombined(dir_.File("client.pem"));
  EmulatorOptions options;
  options.enableHttp = false;
  options.enableHttps = true;
  options.serverCertificate = dir_.File("server.pem");
  options.clientCa = dir_.File("ca.pem");
  options.requireClientCertificate = true;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  RoadClientDevice road(CurlSender(dir_, emulator->HttpsUrl(), kUser, kPassword,
                                   {"--cacert", dir_.File("ca.pem"), "--cert", dir_.File("client.pem")}));
  RegisterWriteRead(road);
}

TEST_F(RealDeviceRoadTest, LocalChannelPrimaryAndFallback) {
  EmulatorOptions options;
  options.enableHttp = false;
  options.providerDir = dir_.File("provider");
  options.serveFallback = true;
  auto emulator = Start(options);
  ASSERT_NE(emulator, nullptr);
  RoadClientDevice primary(LocalSender(emulator->PrimarySocketPath()));
  RegisterWriteRead(primary);
  RoadClientDevice fallback(LocalSender(emulator->FallbackSocketPath()));
  RegisterWriteRead(fallback);
  std::vector<device::RequestLogEntry> log = emulator->device().Log().Snapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().road, "local-primary");
  EXPECT_EQ(log.back().road, "local-fallback");
}

}  // namespace
}  // namespace kivo::test
