#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/hex.h"
#include "platform/aes.h"

namespace kivo::platform {
namespace {

using testing::FromHex;
using testing::ToHex;

TEST(Aes, Fips197Vectors) {
  struct Case {
    int bits;
    std::string expected;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> plain = FromHex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    AesKeyInstance instance;
    ASSERT_EQ(AesKeySetup(&instance, kAesEncrypt, c.bits, key), kSuccess);
    uint8_t out[16];
    ASSERT_EQ(AesEncryptBlock(&instance, plain.data(), out), kSuccess);
    EXPECT_EQ(ToHex(out, 16), c.expected) << c.bits;
  }
}

TEST(Aes, Sp800_38aCounterMode) {
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    int bits;
    std::string key;
    std::string cipher;
  } cases[] = {
      {128, "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case& c : cases) {
    AesKeyInstance instance;
    ASSERT_EQ(AesKeySetup(&instance, kAesEncrypt, c.bits, FromHex(c.key).data()), kSuccess);
    std::vector<uint8_t> counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::vector<uint8_t> data = FromHex(plain);
    ASSERT_EQ(AesCtrTransform(&instance, counter.data(), data.data(), static_cast<int32_t>(data.size())), kSuccess);
    EXPECT_EQ(ToHex(data.data(), data.size()), c.cipher) << c.bits;
    EXPECT_EQ(ToHex(counter.data(), 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
  }
}

TEST(Aes, CounterAdvancesOverAll128BitsIncludingPartialBlock) {
  uint8_t key[16] = {};
  AesKeyInstance instance;
  ASSERT_EQ(AesKeySetup(&instance, kAesEncrypt, 128, key), kSuccess);

  struct Case {
    std::string start;
    int32_t length;
    std::string after;
  } cases[] = {
      {"000000000000000000000000000000ff", 1, "00000000000000000000000000000100"},
      {"ffffffffffffffffffffffffffffffff", 16, "00000000000000000000000000000000"},
      {"000000000000000000000000000000fe", 40, "00000000000000000000000000000101"},  // c, c+1, c+2
      {"00000000000000000000000000000005", 0, "00000000000000000000000000000005"},
      {"00000000000000000000000000000005", -3, "00000000000000000000000000000005"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> counter = FromHex(c.start);
    std::vector<uint8_t> data(64, 0x5A);
    ASSERT_EQ(AesCtrTransform(&instance, counter.data(), data.data(), c.length), kSuccess);
    EXPECT_EQ(ToHex(counter.data(), 16), c.after) << c.start << " " << c.length;
    if (c.length >= 0) {
      EXPECT_EQ(data[static_cast<size_t>(c.length)], 0x5A);  // nothing past the length
    }
  }

  // The same starting counter twice restores the data.
  std::vector<uint8_t> original(40);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> data = original;
  std::vector<uint8_t> c1 = FromHex("0102030405060708090a0b0c0d0e0f10"), c2 = c1;
  AesCtrTransform(&instance, c1.data(), data.data(), 40);
  EXPECT_NE(data, original);
  AesCtrTransform(&instance, c2.data(), data.data(), 40);
  EXPECT_EQ(data, original);
}

TEST(Aes, SetupAndTransformRefusals) {
  uint8_t key[32] = {};
  AesKeyInstance instance;
  EXPECT_EQ(AesKeySetup(nullptr, kAesEncrypt, 128, key), kInvalidParameter);
  EXPECT_EQ(AesKeySetup(&instance, 2, 128, key), kInvalidParameter);
  EXPECT_EQ(AesKeySetup(&instance, kAesEncrypt, 129, key), kInvalidParameter);

  uint8_t counter[16] = {};
  uint8_t data[16] = {1, 2, 3};
  uint8_t block[16] = {};
  EXPECT_EQ(AesEncryptBlock(&instance, data, block), kInvalidParameter);  // refused setups leave no cipher
  EXPECT_EQ(AesCtrTransform(&instance, counter, data, 16), kInvalidParameter);
  EXPECT_EQ(AesCtrTransform(nullptr, counter, data, 16), kInvalidParameter);
  AesKeyInstance decrypt;
  ASSERT_EQ(AesKeySetup(&decrypt, kAesDecrypt, 256, key), kSuccess);
  EXPECT_EQ(AesCtrTransform(&decrypt, counter, data, 16), kInvalidParameter);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(counter[15], 0);
}

TEST(Aes, UnwrapUsesFirstSixteenKeyBytes) {
  std::vector<uint8_t> key20 = FromHex("2b7e151628aed2a6abf7158809cf4f3c00112233");
  std::vector<uint8_t> counter = FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::vector<uint8_t> data = FromHex(
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e");
  ASSERT_EQ(UnwrapSessionKeys(key20.data(), counter.data(), data.data(), 40), kSuccess);
  EXPECT_EQ(ToHex(data.data(), 40),
            "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411");
  EXPECT_EQ(ToHex(counter.data(), 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff02");
}

}  // namespace
}  // namespace kivo::platform
