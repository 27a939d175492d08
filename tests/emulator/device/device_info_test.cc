// The device-information replies (maximum message size, code versions) and
// the configuration checks behind them.
#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

const std::vector<uint8_t> kMaxSizeRequest = {1, 0, 0, 0, 0x01, 0, 0, 0x04, 0, 0, 0, 0};
const std::vector<uint8_t> kCodeVersionsRequest = {1, 0, 0, 0, 0x1A, 0, 0, 0x04, 0, 0, 0, 0};

// The entries of a code-versions reply, read with the layout clients use.
std::vector<std::pair<std::string, std::string>> ReadEntries(const std::vector<uint8_t>& r) {
  std::vector<std::pair<std::string, std::string>> out;
  base::ByteView view(r.data(), r.size());
  uint32_t n = 0;
  if (!view.U32At(81, &n)) return out;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 85 + 44 * static_cast<size_t>(i);
    uint16_t dl = 0, vl = 0;
    if (!view.U16At(at, &dl) || !view.U16At(at + 22, &vl) || !view.Has(at, 44)) return {};
    EXPECT_LE(dl, 20);
    EXPECT_LT(vl, 20);
    EXPECT_EQ(r[at + 24 + vl], 0) << "a NUL follows the version";
    out.emplace_back(std::string(reinterpret_cast<const char*>(&r[at + 2]), dl),
                     std::string(reinterpret_cast<const char*>(&r[at + 24]), vl));
  }
  return out;
}

TEST(DeviceInformation, RepliesCarryTheConfiguredValues) {
  device::DeviceConfig config;
  config.localMaxMessageSize = 2048;
  config.codeVersions = {{"Flash", "1.2.3"}, {"Legacy Mode", "True"}, {std::string(20, 'D'), std::string(19, 'V')}};
  auto d = OpenDevice(config);

  std::vector<uint8_t> size = Send(*d, kMaxSizeRequest);
  ASSERT_EQ(size.size(), 20u);
  EXPECT_EQ(protocol::CheckDeviceInfoReply(0x04800001, size.data(), 20), 0u);
  EXPECT_EQ(WordAt(size, 16), 2048u);

  std::vector<uint8_t> versions = Send(*d, kCodeVersionsRequest);
  EXPECT_EQ(protocol::CheckDeviceInfoReply(protocol::kCodeVersionsResponseCode, versions.data(),
                                           static_cast<uint32_t>(versions.size())),
            0u);
  EXPECT_EQ(versions.size(), 85u + 3 * 44);
  EXPECT_EQ(ReadEntries(versions), config.codeVersions);
  // The default answers "Legacy Mode" "False".
  auto plain = OpenDevice();
  EXPECT_EQ(ReadEntries(Send(*plain, kCodeVersionsRequest)),
            (std::vector<std::pair<std::string, std::string>>{{"Legacy Mode", "False"}}));

  // A device-information request with a body is refused in the same layout.
  std::vector<uint8_t> withBody = kMaxSizeRequest;
  withBody[8] = 4;
  withBody.insert(withBody.end(), 4, 0);
  std::vector<uint8_t> refused = Send(*d, withBody);
  EXPECT_EQ(refused.size(), 16u);
  EXPECT_EQ(WordAt(refused, 12), device::status::kMalformedRequest);
}

TEST(DeviceInformation, CodeVersionsThatDoNotFitAreRefusedAtOpen) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Case cases[] = {
      {"51 entries", std::vector<std::pair<std::string, std::string>>(51, {"a", "b"})},
      {"21-character description", {{std::string(21, 'd'), "1"}}},
      {"20-character version", {{"d", std::string(20, 'v')}}},
      {"NUL in a version", {{"d", std::string("1\0", 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device::DeviceConfig config;
    config.codeVersions = c.entries;
    std::string error;
    EXPECT_FALSE(device::Device::Open(config, &error));
    EXPECT_NE(error.find("code-versions"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kivo::testing
