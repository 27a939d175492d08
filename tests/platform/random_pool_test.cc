// The per-thread pool of random bytes behind the Digest client nonces.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

#include <gtest/gtest.h>

#include "platform/random_pool.h"

namespace kivo::platform {
namespace {

using Nonce = std::array<uint8_t, 12>;

Nonce Draw() {
  Nonce n{};
  EXPECT_TRUE(RandomBytes(n.data(), n.size()));
  return n;
}

// Far more draws than one pool holds: every one differs, across refills too.
TEST(RandomPool, DrawsNeverRepeatAcrossRefills) {
  std::set<Nonce> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Draw()).second) << i;
  uint8_t big[kMaxRandomDraw + 1];
  EXPECT_FALSE(RandomBytes(big, sizeof big));
}

// A forked child inherits its parent's pool; handing out the same bytes
// would repeat the parent's nonces.
TEST(RandomPool, AForkedChildDrawsOtherBytesThanItsParent) {
  (void)Draw();  // the pool is full now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Nonce n = Draw();
    const bool written = ::write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const Nonce mine = Draw();
  Nonce theirs{};
  EXPECT_EQ(::read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(mine, theirs);
}

}  // namespace
}  // namespace kivo::platform
