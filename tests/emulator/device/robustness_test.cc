// Whatever arrives, the device answers with a well-formed frame and carries
// on: truncated requests, random bytes, single-bit changes, oversized and
// unknown commands.
#include <random>

#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

namespace status = device::status;

// A response any client can frame: header consistent with the size,
// Reserved 0, the request's code with the response bit.
void ExpectFramed(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response) {
  ASSERT_GE(response.size(), 16u);
  EXPECT_EQ(response[0], 1);
  EXPECT_EQ(response[2], 0);
  EXPECT_EQ(response[3], 0);
  EXPECT_EQ(WordAt(response, 8) + 12u, response.size());
  if (request.size() >= 8) {
    EXPECT_EQ(WordAt(response, 4), WordAt(request, 4) | 0x00800000u);
  }
  const bool deviceInfo = (WordAt(response, 4) & 0xFF000000u) == 0x04000000u;
  if (!deviceInfo) {
    EXPECT_GE(response.size(), 24u);
  }
}

TEST(DeviceRobustness, TruncatedRandomAndFlippedRequestsGetFramedAnswers) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  const uint32_t block = client.Allocate(64);
  std::vector<std::vector<uint8_t>> samples = {
      client.lastRegistration().request,
      client.Call(cmd::kWriteBlock, Params().U32(block).U32(0).U32(4).Bytes({1, 2, 3, 4})).request,
      client.Call(cmd::kAddPermissionsGroupMembers, Params().U32(0).U32(1).U32(2).U32(3).U32(4)).request,
      client.Call(cmd::kGetTimeoutValues).request,
      {1, 0, 0, 0, 0x1A, 0, 0, 0x04, 0, 0, 0, 0},
  };
  for (const std::vector<uint8_t>& sample : samples) {
    for (size_t n = 0; n <= sample.size(); ++n) {
      std::vector<uint8_t> cut(sample.begin(), sample.begin() + n);
      ExpectFramed(cut, Send(*d, cut));
    }
    for (size_t bit = 0; bit < sample.size() * 8; ++bit) {
      std::vector<uint8_t> flipped = sample;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ExpectFramed(flipped, Send(*d, flipped));
    }
  }
  std::mt19937 random(12345);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> junk(random() % 300);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    // Half of them with a plausible header, to reach deeper.
    if (i % 2 == 0 && junk.size() >= 12) {
      const uint8_t header[8] = {1, 0, 0, 0, static_cast<uint8_t>(random() % 32), 0, 0, 3};
      std::memcpy(junk.data(), header, sizeof header);
      base::StoreU32(junk.data() + 8, static_cast<uint32_t>(junk.size() - 12));
    }
    ExpectFramed(junk, Send(*d, junk));
  }
  EXPECT_EQ(d->Handle(nullptr, 0, TestRoad()).size(), 24u);
  // The device still works, and nothing changed the block.
  std::vector<uint8_t> got;
  ASSERT_EQ(client.Read(block, 0, 4, &got), 0u);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(DeviceRobustness, RefusalsOfFramesAndCommands) {
  auto d = OpenDevice();
  auto header = [](uint32_t code, size_t total) {
    std::vector<uint8_t> r(total, 0);
    r[0] = 1;
    base::StoreU32(r.data() + 4, code);
    base::StoreU32(r.data() + 8, static_cast<uint32_t>(total - 12));
    return r;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    size_t statusOffset;
    uint32_t expected;
  };
  std::vector<uint8_t> inconsistent = header(0x0300001B, 20);
  inconsistent[8] = 9;
  const Case cases[] = {
      {"too short to hold a code", {1, 0, 0}, 20, status::kMalformedRequest},
      {"body length disagrees", inconsistent, 20, status::kMalformedRequest},
      {"above 4160 bytes", header(0x03000006, 4161), 20, status::kRequestTooLarge},
      {"unknown storage command", header(0x03000040, 36), 20, status::kUnknownCommand},
      {"command 1 is carried by no operation", header(0x03000001, 20), 20, status::kUnknownCommand},
      {"command 13 is carried by no operation", header(0x0300000D, 36), 20, status::kUnknownCommand},
      {"unknown device-information command", header(0x04000002, 12), 12, status::kUnknownCommand},
      {"timeouts with parameters", header(0x0300001B, 24), 20, status::kMalformedRequest},
      {"authenticated command without room for a digest", header(0x03000006, 30), 20, status::kMalformedRequest},
      {"registration below 90 bytes", header(0x03000000, 89), 20, status::kMalformedRequest},
      {"unregistered application", header(0x03000006, 36), 20, status::kAuthenticationRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> r = Send(*d, c.request);
    ExpectFramed(c.request, r);
    EXPECT_EQ(WordAt(r, c.statusOffset), c.expected);
  }
}

}  // namespace
}  // namespace kivo::testing
