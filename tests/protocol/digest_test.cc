#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hex.h"
#include "protocol/digest.h"
#include "protocol/wire_string.h"

namespace kivo::protocol {
namespace {

using testing::FromHex;
using testing::ToHex;

TEST(Digest, Sha1KnownAnswers) {
  uint8_t out[kSha1Size];
  Sha1(reinterpret_cast<const uint8_t*>("abc"), 3, out);
  EXPECT_EQ(ToHex(out, kSha1Size), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha1(nullptr, 0, out);
  EXPECT_EQ(ToHex(out, kSha1Size), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Sha1Pair(reinterpret_cast<const uint8_t*>("a"), 1, reinterpret_cast<const uint8_t*>("bc"), 2, out);
  EXPECT_EQ(ToHex(out, kSha1Size), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// RFC 2202 cases whose key fits the library's 20-byte key (a shorter key is
// zero-padded, which HMAC does anyway).
TEST(Digest, HmacSha1Rfc2202) {
  struct Case {
    std::string keyHex;
    std::string data;
    std::string expected;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"4a656665", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
  };
  for (const Case& c : cases) {
    uint8_t key[kKeySize] = {};
    std::vector<uint8_t> k = FromHex(c.keyHex);
    std::memcpy(key, k.data(), k.size());
    uint8_t out[kSha1Size];
    HmacSha1(key, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), out);
    EXPECT_EQ(ToHex(out, kSha1Size), c.expected);
    uint8_t mac[kMacSize];
    ComputeMac(key, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), mac);
    EXPECT_EQ(ToHex(mac, kMacSize), c.expected.substr(0, 24));
  }
}

TEST(Digest, LengthFieldIsCovered) {
  uint8_t key[kKeySize] = {1};
  uint8_t a[24] = {1, 0, 0, 0, 4, 0, 0, 3, 24};
  uint8_t b[24] = {1, 0, 0, 0, 4, 0, 0, 3, 25};
  uint8_t ma[kMacSize], mb[kMacSize];
  ComputeMac(key, a, sizeof a, ma);
  ComputeMac(key, b, sizeof b, mb);
  EXPECT_FALSE(MacEquals(ma, mb));
}

CountedString Counted(const std::u16string& s) {
  return CountedString{static_cast<uint16_t>(s.size() * 2), static_cast<uint16_t>(s.size() * 2),
                       const_cast<char16_t*>(s.data())};
}

TEST(Digest, RegistrationKeySchedule) {
  std::u16string s1 = u"vendor", s2 = u"app", s3 = u"1.0";
  CountedString id1 = Counted(s1), id2 = Counted(s2), id3 = Counted(s3);
  uint8_t host[kHostUuidSize];
  for (size_t i = 0; i < kHostUuidSize; ++i) host[i] = static_cast<uint8_t>(i);

  RegistrationKeys a{}, b{};
  ASSERT_EQ(DeriveRegistrationKeys(host, &id1, &id2, &id3, &a), kSuccess);
  ASSERT_EQ(DeriveRegistrationKeys(host, &id1, &id2, &id3, &b), kSuccess);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);  // deterministic

  // The digest is SHA-1 over HostUuid and the three WireStrings.
  std::vector<uint8_t> input(host, host + kHostUuidSize);
  for (const char* text : {"vendor", "app", "1.0"}) {
    input.push_back(static_cast<uint8_t>(std::strlen(text)));
    input.push_back(0);
    input.insert(input.end(), text, text + std::strlen(text));
  }
  uint8_t digest[kSha1Size];
  Sha1(input.data(), input.size(), digest);
  EXPECT_EQ(ToHex(a.RegistrationDigest, kSha1Size), ToHex(digest, kSha1Size));

  uint8_t expected[kSha1Size];
  HmacSha1(digest, kRequestKeyLabel, kKeySize, expected);
  EXPECT_EQ(ToHex(a.InitialKeys.RequestKey, kKeySize), ToHex(expected, kKeySize));
  HmacSha1(digest, kResponseKeyLabel, kKeySize, expected);
  EXPECT_EQ(ToHex(a.InitialKeys.ResponseKey, kKeySize), ToHex(expected, kKeySize));
  HmacSha1(digest, kFingerprintLabel, kKeySize, expected);
  EXPECT_EQ(ToHex(a.ApplicationFingerprint, kKeySize), ToHex(expected, kKeySize));
  HmacSha1(digest, kKeyProtectionLabel, kKeySize, expected);
  EXPECT_EQ(ToHex(a.KeyProtectionKey, kKeySize), ToHex(expected, kKeySize));
  EXPECT_EQ(ToHex(kRequestKeyLabel, kKeySize), "809b9cab925ab05e7577b164bd3a8f86156d4de1");

  host[15] ^= 1;
  ASSERT_EQ(DeriveRegistrationKeys(host, &id1, &id2, &id3, &b), kSuccess);
  EXPECT_NE(ToHex(a.ApplicationFingerprint, kKeySize), ToHex(b.ApplicationFingerprint, kKeySize));
  EXPECT_NE(ToHex(a.InitialKeys.RequestKey, kKeySize), ToHex(b.InitialKeys.RequestKey, kKeySize));
}

TEST(Digest, FailedStepPrintsDiagnosticAndCarriesOn) {
  struct Case {
    int step;
    const char* name;
  } cases[] = {{1, "CryptAcquireContext"}, {2, "CryptCreateHash"}, {3, "CryptHashData"}, {4, "CryptGetHashParam"}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    SetSha1FailureForTesting(c.step);
    uint8_t out[kSha1Size];
    Sha1(reinterpret_cast<const uint8_t*>("abc"), 3, out);
    SetSha1FailureForTesting(0);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // The failing step's line comes first; later steps that could not run on
    // the broken handle report themselves too.
    const std::string line = std::string("\nCryptoAPI Error (in ") + c.name + ") number 0\n.";
    EXPECT_EQ(printed.compare(0, line.size(), line), 0) << printed;
    if (c.step == 4) {
      EXPECT_EQ(printed, line);
    }
    EXPECT_NE(ToHex(out, kSha1Size), "a9993e364706816aba3e25717850c26c9cd0d89d");
  }
}

}  // namespace
}  // namespace kivo::protocol
