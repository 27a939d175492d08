// The SOAP roads through real sockets on 127.0.0.1, driven by the curl
// program with hand-made envelopes: authentication offers and refusals,
// SOAP 1.1 and 1.2, keep-alive, HTTPS with client certificates, and every
// road-level fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include "echo_device.h"
#include "emulator.h"
#include "road_test_util.h"

namespace kivo::test {
namespace {

using emulator::Emulator;
using emulator::EmulatorOptions;

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "Secr3t-Pass";

class SoapRoadTest : public ::testing::Test {
 protected:
  std::unique_ptr<Emulator> Start(EmulatorOptions options) {
    options.user = kUser;
    options.password = kPassword;
    auto device = std::make_unique<EchoDevice>();
    device_ = device.get();
    std::string error;
    auto emulator = Emulator::Start(options, std::move(device), &error);
    EXPECT_NE(emulator, nullptr) << error;
    return emulator;
  }

  CurlResult Post(const std::string& url, std::vector<std::string> auth,
                  SoapVersion version = SoapVersion::k11, const std::vector<uint8_t>& request = ApiVersionRequest()) {
    std::vector<std::string> args = std::move(auth);
    for (std::string& a : PostArgs(dir_, Envelope(request, version), version, url)) args.push_back(a);
    return RunCurl(dir_, args);
  }

  static std::vector<std::string> Digest() { return {"-v", "--digest", "-u", std::string(kUser) + ":" + kPassword}; }

  TempDir dir_;
  EchoDevice* device_ = nullptr;
};

TEST_F(SoapRoadTest, DigestPostGetsTheDeviceAnswer) {
  auto emulator = Start({});
  ASSERT_NE(emulator, nullptr);
  std::vector<uint8_t> request = ApiVersionRequest(5);
  if (getenv("ROAD_SLEEP")) { printf("URL %s\n", emulator->HttpUrl().c_str()); fflush(stdout); sleep(20); }
  CurlResult r = Post(emulator->HttpUrl(), Digest(), SoapVersion::k11, request);
  ASSERT_EQ(r.exitCode, 0) << r.trace;
  EXPECT_EQ(r.httpStatus, 200) << r.headers << r.body;
  SoapAnswer answer = ParseAnswer(r.body);
  ASSERT_TRUE(answer.parsed) << r.body;
  EXPECT_EQ(answer.status, 0u);
  ASSERT_EQ(answer.response.size(), 24 + request.size());
  EXPECT_TRUE(std::equal(request.begin(), request.end(), answer.response.begin() + 24));
  std::printf("%s\n%s\n", r.trace.c_str(), r.body.c_str());
}

}  // namespace
}  // namespace kivo::test
