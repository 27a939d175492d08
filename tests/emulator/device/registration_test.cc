// Registration against the emulated device: identity to ApplicationId,
// refusals of a wrong digest or fingerprint, wrapped keys, several live
// registrations per application and what unregistration ends.
#include "device/statuses.h"
#include "device_client.h"
#include "protocol/digest.h"

namespace kivo::testing {
namespace {

namespace status = device::status;

// A registration request built by hand (keys derived from exactly these
// WireString bytes), for identity strings the library would never send.
std::vector<uint8_t> RawRegistration(const uint8_t uuid[16], const std::vector<std::string>& strings) {
  std::vector<uint8_t> derivation(uuid, uuid + 16);
  for (const std::string& s : strings) {
    derivation.push_back(static_cast<uint8_t>(s.size()));
    derivation.push_back(static_cast<uint8_t>(s.size() >> 8));
    derivation.insert(derivation.end(), s.begin(), s.end());
  }
  uint8_t digest[20], requestKey[20], fingerprint[20];
  protocol::Sha1(derivation.data(), derivation.size(), digest);
  protocol::HmacSha1(digest, protocol::kRequestKeyLabel, 20, requestKey);
  protocol::HmacSha1(digest, protocol::kFingerprintLabel, 20, fingerprint);
  protocol::MessageBuffer m(256);
  m.AppendZeros(20);
  for (int i = 0; i < 4; ++i) m.AppendU32(1);
  m.Append(fingerprint, 20);
  m.Append(derivation.data(), derivation.size());
  const uint32_t total = static_cast<uint32_t>(m.size() + 12);
  std::vector<uint8_t> r(m.data(), m.data() + m.size());
  const uint8_t header[20] = {1, 0, 0, 0, 0, 0, 0, 3, static_cast<uint8_t>(total - 12), static_cast<uint8_t>((total - 12) >> 8),
                              0, 0, 1, 3, 0, 0, 1, 0, 0, 0};
  std::memcpy(r.data(), header, sizeof header);
  uint8_t mac[12];
  protocol::ComputeMac(requestKey, r.data(), r.size(), mac);
  r.insert(r.end(), mac, mac + 12);
  return r;
}

TEST(DeviceRegistration, SameIdentityGetsSameIdAndFreshKeys) {
  auto d = OpenDevice();
  DeviceClient first(*d), second(*d), other(*d, OtherIdentity(u"Another application"));
  ASSERT_EQ(first.Register(), 0u);
  ASSERT_EQ(second.Register(), 0u);
  ASSERT_EQ(other.Register(), 0u);
  EXPECT_EQ(first.id(), second.id());
  EXPECT_NE(first.id(), other.id());
  EXPECT_NE(0, std::memcmp(first.session().Keys.RequestKey, second.session().Keys.RequestKey, 20));
  EXPECT_FALSE(first.keysWereWrapped());
  EXPECT_EQ(first.lastRegistration().response.size(), 120u);
  // Both registrations of the application are live at once.
  EXPECT_EQ(first.Call(cmd::kGetBytesAvailable).result, 0u);
  EXPECT_EQ(second.Call(cmd::kGetBytesAvailable).result, 0u);
  EXPECT_EQ(first.Call(cmd::kGetBytesAvailable).result, 0u);
}

TEST(DeviceRegistration, RefusesWhatDoesNotAuthenticate) {
  struct Case {
    const char* what;
    RegistrationTamper tamper;
    ResultCode expected;
  };
  const Case cases[] = {
      {"digest byte flipped", {nullptr, [](std::vector<uint8_t>& r) { r.back() ^= 0x40; }},
       status::kAuthenticationRefused},
      {"identity byte changed after signing", {nullptr, [](std::vector<uint8_t>& r) { r[75] ^= 0x01; }},
       // The initial keys then come from other bytes: the answer is signed
       // with a key the client does not have.
       KIVOLIB_STATUS_AUTHENTICATION_FAILED},
      {"fingerprint changed before signing", {[](protocol::MessageBuffer& m) { m.data()[40] ^= 0x01; }, nullptr},
       status::kFingerprintMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = OpenDevice();
    DeviceClient client(*d);
    EXPECT_EQ(client.Register(c.tamper), c.expected);
    // Nothing was registered.
    DeviceClient probe(*d, OtherIdentity(u"probe"));
    ASSERT_EQ(probe.Register(), 0u);
    Reply list = probe.Call(cmd::kGetRegisteredApplications, Params().U32(0));
    EXPECT_EQ(list.Word(28), 1u);
  }
}

TEST(DeviceRegistration, IdentityStringsAreCheckedAndKeptAsAttributes) {
  auto d = OpenDevice();
  const uint8_t uuid[16] = {1};
  struct Case {
    const char* what;
    std::vector<std::string> strings;
    uint32_t expected;
  };
  const Case cases[] = {
      {"64 bytes", {std::string(64, 'a'), "b", ""}, 0},
      {"65 bytes", {std::string(65, 'a'), "b", ""}, status::kInvalidName},
      {"malformed UTF-8", {"ok", "\xC0\x80", ""}, status::kInvalidName},
      {"NUL byte", {"ok", std::string("a\0b", 3), ""}, status::kInvalidName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> response = Send(*d, RawRegistration(uuid, c.strings));
    ASSERT_GE(response.size(), 36u);
    EXPECT_EQ(WordAt(response, 20), c.expected);
  }

  // The attribute strings are identity strings 1 and 2 as registered.
  Identity id;
  id.s1 = u"Caf\u00e9 \U0001F600";
  id.s2 = u"Second";
  DeviceClient client(*d, id);
  ASSERT_EQ(client.Register(), 0u);
  Reply r = client.Call(cmd::kGetApplicationAttributes, Params().U32(client.id()));
  ASSERT_EQ(r.result, 0u);
  char16_t b1[64], b2[64];
  CountedString a1{0, sizeof b1, b1}, a2{0, sizeof b2, b2};
  base::ByteReader strings(base::ByteView(r.response.data() + 32, r.response.size() - 44));
  ASSERT_EQ(protocol::ReadWireString(strings, &a1), kSuccess);
  ASSERT_EQ(protocol::ReadWireString(strings, &a2), kSuccess);
  EXPECT_EQ(std::u16string(b1, a1.Length / 2), id.s1);
  EXPECT_EQ(std::u16string(b2, a2.Length / 2), id.s2);
}

TEST(DeviceRegistration, WrappedKeysUnwrapToWorkingKeys) {
  device::DeviceConfig config;
  config.wrapKeys = true;
  auto d = OpenDevice(config);
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  EXPECT_TRUE(client.keysWereWrapped());
  EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, 0u);

  // Taken as they arrived, the wrapped bytes are not the keys.
  DeviceClient careless(*d);
  ASSERT_EQ(careless.Register(), 0u);
  const std::vector<uint8_t>& raw = careless.lastRegistration().response;
  std::memcpy(careless.session().Keys.RequestKey, raw.data() + 68, 20);
  std::memcpy(careless.session().Keys.ResponseKey, raw.data() + 88, 20);
  Reply r = careless.Call(cmd::kGetBytesAvailable);
  EXPECT_EQ(r.result, KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  EXPECT_EQ(r.Word(20), status::kAuthenticationRefused);
}

// Every run of a tool registers with the same identity, so one application
// holds as many live registrations as runs work at once.
TEST(DeviceRegistration, OldestBeyondTheLimitIsEvicted) {
  for (uint32_t limit : {1u, 16u}) {
    SCOPED_TRACE(limit);
    device::DeviceConfig config;
    config.maxRegistrationsPerApplication = limit;
    auto d = OpenDevice(config);
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (uint32_t i = 0; i <= limit; ++i) {
      clients.push_back(std::make_unique<DeviceClient>(*d));
      ASSERT_EQ(clients.back()->Register(), 0u);
    }
    EXPECT_EQ(clients[0]->Call(cmd::kGetBytesAvailable).result, KIVOLIB_STATUS_AUTHENTICATION_FAILED);
    EXPECT_EQ(clients[0]->Call(cmd::kGetBytesAvailable).Word(20), status::kAuthenticationRefused);
    for (uint32_t i = 1; i <= limit; ++i) ASSERT_EQ(clients[i]->Call(cmd::kGetBytesAvailable).result, 0u) << i;
  }
}

TEST(DeviceRegistration, DefaultKeepsSixtyFourParallelRunsLive) {
  auto d = OpenDevice();
  std::vector<std::unique_ptr<DeviceClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<DeviceClient>(*d));
    ASSERT_EQ(clients.back()->Register(), 0u);
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(clients[i]->Call(cmd::kGetBytesAvailable).result, 0u) << i;
}

TEST(DeviceRegistration, NoRoomForARegistrationIsRefused) {
  device::DeviceConfig config;
  config.maxRegistrationsPerApplication = 0;
  std::string error;
  EXPECT_EQ(device::Device::Open(config, &error), nullptr);
  EXPECT_NE(error.find("registration"), std::string::npos) << error;
}

TEST(DeviceRegistration, UnregisterEndsOnlyThatRegistration) {
  auto d = OpenDevice();
  DeviceClient a(*d), b(*d);
  ASSERT_EQ(a.Register(), 0u);
  ASSERT_EQ(b.Register(), 0u);
  const uint32_t block = a.Allocate(16);
  Reply bye = a.Call(cmd::kUnregisterApplication);
  ASSERT_EQ(bye.result, 0u);
  EXPECT_EQ(bye.response.size(), 40u);
  EXPECT_EQ(a.Call(cmd::kGetBytesAvailable).result, KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  // The application, its other registration and its blocks stay.
  Reply blocks = b.Call(cmd::kGetAllocatedBlocks, Params().U32(0).U32(0));
  EXPECT_EQ(DeviceClient::Entries(blocks), std::vector<uint32_t>{block});
  // Registering again revives it under the same identifier.
  ASSERT_EQ(a.Register(), 0u);
  EXPECT_EQ(a.id(), b.id());
}

TEST(DeviceRegistration, RemoveApplicationTakesWhatItOwns) {
  auto d = OpenDevice();
  DeviceClient a(*d), twin(*d), other(*d, OtherIdentity(u"other"));
  ASSERT_EQ(a.Register(), 0u);
  ASSERT_EQ(twin.Register(), 0u);
  ASSERT_EQ(other.Register(), 0u);
  const uint32_t mine = a.Allocate(100, 2);
  const uint32_t theirs = other.Allocate(100, 2);
  ASSERT_EQ(a.Call(cmd::kLockBlock, Params().U32(theirs)).result, 0u);
  ASSERT_EQ(a.Call(cmd::kAddPermissionsGroup, Params().U32(1).U32(7).Name(u"g")).result, 0u);
  const uint32_t before = other.Call(cmd::kGetBytesAvailable).Word(28);

  Reply removed = a.Call(cmd::kRemoveApplication);
  ASSERT_EQ(removed.result, 0u);
  EXPECT_EQ(removed.response.size(), 40u);
  // Every registration of the application ended, its blocks and groups went,
  // and its lock on another's block was released.
  EXPECT_EQ(twin.Call(cmd::kGetBytesAvailable).result, KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  EXPECT_EQ(other.Call(cmd::kGetBlockAttributes, Params().U32(mine)).Word(20), status::kUnknownBlock);
  EXPECT_EQ(other.Call(cmd::kGetBytesAvailable).Word(28), before + 100);
  EXPECT_EQ(other.Write(theirs, 0, {1, 2, 3}), 0u);
  EXPECT_EQ(other.Call(cmd::kGetPermissionsGroups, Params().U32(1).U32(0)).Word(28), 0u);
  EXPECT_EQ(other.Call(cmd::kGetApplicationAttributes, Params().U32(a.id())).Word(20), status::kUnknownApplication);
  // A new registration of the same identity is a new application.
  const uint32_t old = a.id();
  ASSERT_EQ(a.Register(), 0u);
  EXPECT_NE(a.id(), old);
}

}  // namespace
}  // namespace kivo::testing
