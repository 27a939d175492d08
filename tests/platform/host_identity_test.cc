// The host identifier: parsing of the product UUID text, the machine-wide
// fallback created once and reused, and the process cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_identity.h"
#include "platform/settings.h"
#include "platform/thread_state.h"
#include "platform_env.h"

namespace kivo::platform {
namespace {

using testing::ReadTextFile;
using testing::RunInChild;
using testing::WriteTextFile;
using Bytes = std::vector<uint8_t>;

Bytes Of(const uint8_t* p) { return Bytes(p, p + kHostUuidSize); }

const Bytes kExpected = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(ParseUuidText, Table) {
  struct Case {
    std::string text;
    Bytes expected;  // empty: out untouched
  };
  const Case cases[] = {
      {"00112233-4455-6677-8899-AABBCCDDEEFF", kExpected},
      // Lower-case letters are skipped: only the 20 decimal digits count, and
      // the bytes they do not reach keep what out held (zero in a fetch).
      {"00112233-4455-6677-8899-aabbccddeeff",
       {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}},
      // 36 digits, no hyphens: the first 32 fill the bytes.
      {"00112233445566778899AABBCCDDEEFF1234", kExpected},
      {"0112233-4455-6677-8899-AABBCCDDEEFF", {}},
      {"00112233-4455-6677-8899-AABBCCDDEEFF0", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[kHostUuidSize];
    std::memset(out, 0xA5, sizeof out);
    ParseUuidText(c.text.data(), c.text.size(), out);
    EXPECT_EQ(Of(out), c.expected.empty() ? Bytes(kHostUuidSize, 0xA5) : c.expected);
  }
}

class HostIdentityTest : public testing::PlatformEnvironment {
 protected:
  // The UUID= value of the settings file, or "" when there is none.
  std::string StoredHex() {
    const std::string text = ReadTextFile(settingsFile_);
    const size_t at = text.find("UUID=");
    if (at == std::string::npos) return "";
    return text.substr(at + 5, text.find('\n', at) - at - 5);
  }
  static std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
      s.push_back(digits[x >> 4]);
      s.push_back(digits[x & 15]);
    }
    return s;
  }
};

TEST_F(HostIdentityTest, ProductUuidIsTrimmedAndUpperCased) {
  // The firmware's lower-case text gives the same bytes as the upper-case one.
  for (const char* text : {"00112233-4455-6677-8899-AABBCCDDEEFF", " 00112233-4455-6677-8899-aabbccddeeff\n"}) {
    SCOPED_TRACE(text);
    WriteTextFile(productFile_, text);
    uint8_t out[kHostUuidSize];
    ASSERT_EQ(ObtainHostUuid(out), kSuccess);
    EXPECT_EQ(Of(out), kExpected);
  }
  EXPECT_FALSE(testing::Exists(settingsFile_)) << "a usable product UUID is never stored";
}

TEST_F(HostIdentityTest, UnusableProductUuidFallsBackToOneStoredIdentifier) {
  const char* products[] = {
      "00000000-0000-0000-0000-000000000000\n",
      "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n",
      nullptr,                                  // no product UUID at all
      "0112233-4455-6677-8899-AABBCCDDEEFF",    // 35 characters
      "00112233-4455-6677-8899-AABBCCDDEEFF0",  // 37 characters
  };
  for (const char* product : products) {
    SCOPED_TRACE(product == nullptr ? "(missing)" : product);
    ::unlink(settingsFile_.c_str());
    ::unlink(productFile_.c_str());
    if (product != nullptr) WriteTextFile(productFile_, product);
    uint8_t first[kHostUuidSize];
    ASSERT_EQ(ObtainHostUuid(first), kSuccess);
    const std::string stored = StoredHex();
    EXPECT_EQ(stored, Hex(Of(first)));
    // A random identifier in GUID layout: its version nibble (text byte 6)
    // lands in byte 7 and its variant bits stay in byte 8.
    EXPECT_EQ(first[7] >> 4, 4);
    EXPECT_EQ(first[8] & 0xC0, 0x80);

    uint8_t second[kHostUuidSize];
    ASSERT_EQ(ObtainHostUuid(second), kSuccess);
    EXPECT_EQ(Of(second), Of(first));
    EXPECT_EQ(StoredHex(), stored);
  }
}

TEST_F(HostIdentityTest, ShortStoredValueKeepsTheQueryLeftoversAndLongOneIsReplaced) {
  WriteSettings("UUID=0102030405060708\n");
  WriteTextFile(productFile_, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  uint8_t out[kHostUuidSize];
  ASSERT_EQ(ObtainHostUuid(out), kSuccess);
  EXPECT_EQ(Of(out), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  ::unlink(productFile_.c_str());
  ASSERT_EQ(ObtainHostUuid(out), kSuccess);
  EXPECT_EQ(Of(out), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ReadTextFile(settingsFile_), "UUID=0102030405060708\n") << "a readable value is never rewritten";

  const std::string twenty = "0102030405060708090A0B0C0D0E0F1011121314";
  WriteSettings("# keep me\nUUID=" + twenty + "\n");
  ASSERT_EQ(ObtainHostUuid(out), kSuccess);
  EXPECT_EQ(StoredHex().size(), 32u);
  EXPECT_EQ(StoredHex(), Hex(Of(out)));
  EXPECT_EQ(ReadTextFile(settingsFile_).rfind("# keep me\n", 0), 0u);
}

TEST_F(HostIdentityTest, UnpreparedThreadGets4105AndTheCacheStaysPending) {
  WriteTextFile(productFile_, "00112233-4455-6677-8899-AABBCCDDEEFF");
  SetThreadPrepared(false);
  uint8_t out[kHostUuidSize];
  std::memset(out, 0xA5, sizeof out);
  EXPECT_EQ(GetHostUuid(out), kThreadNotInitialized);
  EXPECT_EQ(Of(out), Bytes(kHostUuidSize, 0xA5));
  EXPECT_EQ(ObtainHostUuid(out), kThreadNotInitialized);
  EXPECT_EQ(Of(out), Bytes(kHostUuidSize, 0));  // zeroed before the probe

  SetThreadPrepared(true);
  ASSERT_EQ(GetHostUuid(out), kSuccess);
  EXPECT_EQ(Of(out), kExpected);
  // Once cached, even an unprepared thread is answered.
  std::thread([&] {
    uint8_t again[kHostUuidSize];
    EXPECT_EQ(GetHostUuid(again), kSuccess);
    EXPECT_EQ(Of(again), kExpected);
  }).join();
}

TEST_F(HostIdentityTest, FailedFetchIsRetriedAndSuccessIsCachedForGood) {
  // The settings path runs through a plain file: nothing can be created.
  WriteTextFile(dir_ + "/blocker", "");
  ::setenv("KIVOLIB_SETTINGS_FILE", (dir_ + "/blocker/settings").c_str(), 1);
  uint8_t out[kHostUuidSize];
  std::memset(out, 0xA5, sizeof out);
  EXPECT_EQ(GetHostUuid(out), kGeneralFailure);
  EXPECT_EQ(Of(out), Bytes(kHostUuidSize, 0xA5));

  ::setenv("KIVOLIB_SETTINGS_FILE", settingsFile_.c_str(), 1);
  ASSERT_EQ(GetHostUuid(out), kSuccess);
  const Bytes first = Of(out);
  EXPECT_EQ(StoredHex(), Hex(first));

  ASSERT_EQ(::unlink(settingsFile_.c_str()), 0);
  uint8_t second[kHostUuidSize];
  ASSERT_EQ(GetHostUuid(second), kSuccess);
  EXPECT_EQ(Of(second), first);
  EXPECT_FALSE(testing::Exists(settingsFile_)) << "a cached identifier is not stored again";
}

TEST_F(HostIdentityTest, ConcurrentThreadsShareOneFetch) {
  std::vector<Bytes> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) {
    threads.emplace_back([&s] {
      SetThreadPrepared(true);
      uint8_t out[kHostUuidSize];
      if (GetHostUuid(out) == kSuccess) s = Of(out);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(StoredHex(), Hex(seen[0]));
}

TEST_F(HostIdentityTest, ProcessesRacingOnAFreshMachineEndWithOneIdentifier) {
  constexpr int kProcesses = 12;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      uint8_t out[kHostUuidSize];
      const bool ok = ObtainHostUuid(out) == kSuccess;
      const bool sent = ok && ::write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out);
      ::_exit(sent ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<Bytes> seen;
  uint8_t buf[kHostUuidSize];
  while (::read(fds[0], buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) seen.push_back(Of(buf));
  ::close(fds[0]);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProcesses));
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  const std::string text = ReadTextFile(settingsFile_);
  EXPECT_EQ(text, "UUID=" + Hex(seen[0]) + "\n");
}

TEST_F(HostIdentityTest, UserWhoCannotStoreTheFallbackGets4096) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  WriteSettings("CRYPTO=1\n");
  WriteTextFile(productFile_, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(RunInChild([] {
              if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
              uint8_t out[kHostUuidSize];
              return GetHostUuid(out) == kGeneralFailure ? 0 : 1;
            }),
            0);
  EXPECT_EQ(ReadTextFile(settingsFile_), "CRYPTO=1\n");
}

}  // namespace
}  // namespace kivo::platform
