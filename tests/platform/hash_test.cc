// The stack-held digests behind the message digests and HTTP Digest answers,
// against published values, fed whole and in pieces that straddle a block.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/hash.h"
#include "protocol/hex.h"

namespace kivo::platform {
namespace {

using testing::ToHex;

// The digest of text fed in pieces of at most piece bytes.
std::string Digest(HashAlgorithm algorithm, const std::string& text, size_t piece) {
  Hash hash(algorithm);
  for (size_t at = 0; at < text.size(); at += piece) {
    EXPECT_TRUE(hash.Update(text.data() + at, std::min(piece, text.size() - at)));
  }
  EXPECT_TRUE(hash.Update(nullptr, 0));
  uint8_t out[kMaxHashSize];
  if (!hash.Final(out)) return "failed";
  uint8_t again[kMaxHashSize];
  EXPECT_FALSE(hash.Final(again));  // a spent hash answers nothing more
  EXPECT_FALSE(hash.Update("x", 1));
  return ToHex(out, hash.size());
}

TEST(Hash, PublishedValuesWholeAndInPieces) {
  // 56 bytes: the padding then needs a second block.
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string many(200, 'a');
  const struct Case {
    HashAlgorithm algorithm;
    std::string text;
    std::string expected;
  } cases[] = {
      {HashAlgorithm::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlgorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgorithm::kMd5, two, "8215ef0796a20bcaaae116d3876c664a"},
      {HashAlgorithm::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HashAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgorithm::kSha1, two, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {HashAlgorithm::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgorithm::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::kSha256, two, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {HashAlgorithm::kMd5, many, "887f30b43b2867f4a9accceee7d16e6c"},
      {HashAlgorithm::kSha1, many, "e61cfffe0d9195a525fc6cf06ca2d77119c24a40"},
      {HashAlgorithm::kSha256, many, "c2a908d98f5df987ade41b5fce213067efbcc21ef2240212a41e54b5e7c28ae5"},
  };
  for (const Case& c : cases) {
    const std::string whole = Digest(c.algorithm, c.text, c.text.size() + 1);
    EXPECT_EQ(whole, c.expected) << c.text;
    for (size_t piece : {1, 7, 63, 64, 65}) EXPECT_EQ(Digest(c.algorithm, c.text, piece), whole) << piece;
  }
}

}  // namespace
}  // namespace kivo::platform
