// The server's Digest nonces: counts must rise, a replay ends the nonce, an
// unused nonce expires, and the store stays bounded however many
// challenges clients collect.
#include "roads/digest_nonces.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kivo::roads {
namespace {

using std::chrono::seconds;
const DigestNonces::Clock::time_point kStart{};

TEST(DigestNonces, CountsRiseAndAReplayEndsTheNonce) {
  struct Step {
    const char* what;
    std::string realm, opaque, count;
    int atSecond;
    bool accepted;
  };
  DigestNonces nonces(seconds(600));
  std::string nonce, opaque;
  ASSERT_TRUE(nonces.Issue("R", &nonce, &opaque, kStart));
  EXPECT_EQ(nonce.size(), 20u);
  EXPECT_EQ(opaque.size(), 8u);
  const Step steps[] = {
      {"first count", "R", opaque, "00000001", 1, true},
      {"a gap is fine", "R", opaque, "00000005", 2, true},
      {"other realm", "S", opaque, "00000006", 3, false},
      {"other opaque", "R", opaque + "0", "00000006", 3, false},
      {"not a count", "R", opaque, "0000000g", 3, false},
      {"ended by the bad count", "R", opaque, "00000007", 4, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(nonces.Accept(s.realm, nonce, s.opaque, s.count, kStart + seconds(s.atSecond)), s.accepted) << s.what;
  }

  // A repeated count ends the nonce for good.
  ASSERT_TRUE(nonces.Issue("R", &nonce, &opaque, kStart));
  EXPECT_TRUE(nonces.Accept("R", nonce, opaque, "00000002", kStart));
  EXPECT_FALSE(nonces.Accept("R", nonce, opaque, "00000002", kStart));
  EXPECT_FALSE(nonces.Accept("R", nonce, opaque, "00000003", kStart));
  EXPECT_FALSE(nonces.Accept("R", "00000000000000000000", opaque, "00000001", kStart)) << "never issued";
}

TEST(DigestNonces, UnusedNoncesExpireAndUseKeepsOneAlive) {
  DigestNonces nonces(seconds(600));
  std::string idle, busy, idleOpaque, busyOpaque;
  ASSERT_TRUE(nonces.Issue("R", &idle, &idleOpaque, kStart));
  ASSERT_TRUE(nonces.Issue("R", &busy, &busyOpaque, kStart));
  for (int minute = 1; minute <= 15; ++minute) {
    ASSERT_TRUE(nonces.Accept("R", busy, busyOpaque, std::to_string(minute), kStart + seconds(60 * minute)));
  }
  EXPECT_FALSE(nonces.Accept("R", idle, idleOpaque, "00000001", kStart + seconds(601)));
  // Issuing sweeps out what expired; the nonce in use stays.
  std::string fresh, freshOpaque;
  ASSERT_TRUE(nonces.Issue("R", &fresh, &freshOpaque, kStart + seconds(60 * 15)));
  EXPECT_EQ(nonces.Size(), 2u);
  EXPECT_TRUE(nonces.Accept("R", busy, busyOpaque, "100", kStart + seconds(60 * 15)));
}

TEST(DigestNonces, BoundedOldestFirstAndNeverTheSameNonceTwice) {
  DigestNonces nonces(seconds(600), 100);
  std::vector<std::string> issued, opaques;
  std::set<std::string> distinct;
  for (int i = 0; i < 1000; ++i) {
    std::string nonce, opaque;
    ASSERT_TRUE(nonces.Issue("R", &nonce, &opaque, kStart + seconds(i % 10)));
    issued.push_back(nonce);
    opaques.push_back(opaque);
    distinct.insert(nonce);
  }
  EXPECT_EQ(distinct.size(), issued.size());
  EXPECT_LE(nonces.Size(), 100u);
  EXPECT_FALSE(nonces.Accept("R", issued.front(), opaques.front(), "1", kStart + seconds(10)));
  EXPECT_TRUE(nonces.Accept("R", issued.back(), opaques.back(), "1", kStart + seconds(10)));
}

}  // namespace
}  // namespace kivo::roads
