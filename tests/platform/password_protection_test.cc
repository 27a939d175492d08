// Session passwords held protected: round trips through both backends,
// the empty and absent cases, refusal of blobs that were released or
// altered, threads and forked children.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/password_backend.h"
#include "platform/password_protection.h"
#include "platform_env.h"

namespace kivo::platform {
namespace {

using testing::RunInChild;

// A protected password owned by the test.
struct Blob {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  ~Blob() { ReleaseProtectedBuffer(data); }
};

// The clear bytes of a password, terminator included.
std::vector<uint8_t> ClearBytes(const std::u16string& s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

ResultCode Protect(const std::u16string& password, Blob* blob) {
  blob->size = static_cast<uint32_t>((password.size() + 1) * 2);
  return ProtectPassword(password.c_str(), &blob->size, &blob->data);
}

// Opens blob; the clear bytes, or nullopt-like empty with ok false.
bool Open(const uint8_t* data, uint32_t size, std::vector<uint8_t>* clear) {
  char16_t* out = reinterpret_cast<char16_t*>(0x1);
  uint32_t n = size;
  if (UnprotectPassword(data, &n, &out) != kSuccess) {
    EXPECT_EQ(out, nullptr);
    return false;
  }
  if (out == nullptr) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(out);
  clear->assign(bytes, bytes + n);
  ReleaseProtectedBuffer(out);
  return true;
}

class PasswordProtectionTest : public ::testing::TestWithParam<PasswordBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == PasswordBackend::kKernelKeyring && !KernelKeyringUsable()) {
      GTEST_SKIP() << "the kernel refuses keyrings here";
    }
    SelectPasswordBackendForTesting(GetParam());
    ASSERT_EQ(ActivePasswordBackend(), GetParam());
  }
  void TearDown() override { UseDecidedPasswordBackendForTesting(); }
};

TEST_P(PasswordProtectionTest, RoundTripKeepsTheClearFormOutOfTheBlob) {
  for (const std::u16string& password : {std::u16string(u"correct horse battery staple"), std::u16string(u""),
                                         std::u16string(u"\u00e9\u4e2d\U0001F600"), std::u16string(20000, u'x')}) {
    SCOPED_TRACE(password.size());
    Blob blob;
    ASSERT_EQ(Protect(password, &blob), kSuccess);
    ASSERT_NE(blob.data, nullptr);
    const std::vector<uint8_t> expected = ClearBytes(password);
    if (password.size() > 2) {
      EXPECT_EQ(std::search(blob.data, blob.data + blob.size, expected.begin(), expected.end() - 2),
                blob.data + blob.size);
    }
    // The keyring takes payloads up to 32767 bytes; a longer password is
    // sealed in the process rather than left unprotected.
    const PasswordBackend expectedBackend =
        expected.size() > 32767 ? PasswordBackend::kProcessSealing : GetParam();
    uint32_t backendId = 0;
    std::memcpy(&backendId, blob.data, sizeof backendId);  // a blob's body opens with its backend
    EXPECT_EQ(backendId, static_cast<uint32_t>(expectedBackend));
    std::vector<uint8_t> clear;
    ASSERT_TRUE(Open(blob.data, blob.size, &clear));
    EXPECT_EQ(clear, expected);
    // The blob opens as often as transactions need it.
    ASSERT_TRUE(Open(blob.data, blob.size, &clear));
    EXPECT_EQ(clear, expected);
  }
}

TEST_P(PasswordProtectionTest, NothingToProtectOrOpen) {
  uint8_t* blob = reinterpret_cast<uint8_t*>(0x1);
  uint32_t size = 10;
  EXPECT_EQ(ProtectPassword(nullptr, &size, &blob), kSuccess);
  EXPECT_EQ(blob, nullptr);
  blob = reinterpret_cast<uint8_t*>(0x1);
  size = 0;
  EXPECT_EQ(ProtectPassword(u"pw", &size, &blob), kSuccess);
  EXPECT_EQ(blob, nullptr);

  char16_t* clear = reinterpret_cast<char16_t*>(0x1);
  size = 10;
  EXPECT_EQ(UnprotectPassword(nullptr, &size, &clear), kSuccess);
  EXPECT_EQ(clear, nullptr);
  Blob real;
  ASSERT_EQ(Protect(u"pw", &real), kSuccess);
  clear = reinterpret_cast<char16_t*>(0x1);
  size = 0;
  EXPECT_EQ(UnprotectPassword(real.data, &size, &clear), kSuccess);
  EXPECT_EQ(clear, nullptr);

  ReleaseProtectedBuffer(nullptr);
}

TEST_P(PasswordProtectionTest, ReleasedOrAlteredBlobsStayShut) {
  Blob blob;
  ASSERT_EQ(Protect(u"secret", &blob), kSuccess);
  // A copy of the whole buffer, bookkeeping included, as an attacker who
  // read the process's memory before the release would hold it.
  std::vector<uint8_t> copy(kPasswordBufferHeaderSize + blob.size);
  std::memcpy(copy.data(), blob.data - kPasswordBufferHeaderSize, copy.size());
  uint8_t* copyBody = copy.data() + kPasswordBufferHeaderSize;

  std::vector<uint8_t> clear;
  EXPECT_FALSE(Open(blob.data, blob.size - 1, &clear)) << "size must match";
  for (size_t i = 8; i < blob.size; ++i) {  // every byte after the common prefix
    SCOPED_TRACE(i);
    copyBody[i] ^= 0x01;
    EXPECT_FALSE(Open(copyBody, blob.size, &clear));
    copyBody[i] ^= 0x01;
  }
  ASSERT_TRUE(Open(copyBody, blob.size, &clear));

  ReleaseProtectedBuffer(blob.data);
  blob.data = nullptr;
  EXPECT_FALSE(Open(copyBody, blob.size, &clear));
  // A new password does not revive the old blob, whatever serial or slot it gets.
  Blob next;
  ASSERT_EQ(Protect(u"secret", &next), kSuccess);
  EXPECT_FALSE(Open(copyBody, static_cast<uint32_t>(copy.size() - kPasswordBufferHeaderSize), &clear));
}

TEST_P(PasswordProtectionTest, ThreadsThatExistedBeforeTheFirstBlobOpenIt) {
  std::mutex m;
  std::condition_variable cv;
  Blob blob;
  bool ready = false;
  std::vector<uint8_t> seen;
  std::thread early([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
    EXPECT_TRUE(Open(blob.data, blob.size, &seen));
  });
  ASSERT_EQ(Protect(u"shared", &blob), kSuccess);
  {
    std::lock_guard<std::mutex> lock(m);
    ready = true;
  }
  cv.notify_one();
  early.join();
  EXPECT_EQ(seen, ClearBytes(u"shared"));

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::u16string mine = u"pw-" + std::u16string(static_cast<size_t>(t + 1), u'z');
      for (int i = 0; i < 100; ++i) {
        Blob b;
        std::vector<uint8_t> c1, c2;
        if (Protect(mine, &b) != kSuccess || !Open(b.data, b.size, &c1) || c1 != ClearBytes(mine) ||
            !Open(blob.data, blob.size, &c2) || c2 != ClearBytes(u"shared")) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(PasswordProtectionTest, ForkedChildCannotOpenItsParentsBlobButProtectsItsOwn) {
  Blob blob;
  ASSERT_EQ(Protect(u"parent", &blob), kSuccess);
  EXPECT_EQ(RunInChild([&] {
              std::vector<uint8_t> clear;
              if (Open(blob.data, blob.size, &clear)) return 1;
              Blob own;
              if (Protect(u"child", &own) != kSuccess || !Open(own.data, own.size, &clear)) return 2;
              return clear == ClearBytes(u"child") ? 0 : 3;
            }),
            0);
  std::vector<uint8_t> clear;
  EXPECT_TRUE(Open(blob.data, blob.size, &clear));
}

TEST_P(PasswordProtectionTest, OversizedPasswordIsRefusedWithoutWritingOutputs) {
  std::u16string huge((1u << 20) / 2, u'a');  // with its terminator, 2 bytes beyond the limit
  uint32_t size = static_cast<uint32_t>((huge.size() + 1) * 2);
  uint8_t* blob = reinterpret_cast<uint8_t*>(0x1);
  EXPECT_EQ(ProtectPassword(huge.c_str(), &size, &blob), kInvalidParameter);
  EXPECT_EQ(blob, reinterpret_cast<uint8_t*>(0x1));
  EXPECT_EQ(size, static_cast<uint32_t>((huge.size() + 1) * 2));
}

INSTANTIATE_TEST_SUITE_P(Backends, PasswordProtectionTest,
                         ::testing::Values(PasswordBackend::kKernelKeyring, PasswordBackend::kProcessSealing),
                         [](const ::testing::TestParamInfo<PasswordBackend>& param) {
                           return param.param == PasswordBackend::kKernelKeyring ? "KernelKeyring" : "ProcessSealing";
                         });

TEST(PasswordBackendChoice, DecidedOnceAndReported) {
  const PasswordBackend chosen = ActivePasswordBackend();
  EXPECT_EQ(chosen, KernelKeyringUsable() ? PasswordBackend::kKernelKeyring : PasswordBackend::kProcessSealing);
  EXPECT_EQ(ActivePasswordBackend(), chosen);
  std::printf("password backend here: %s\n",
              chosen == PasswordBackend::kKernelKeyring ? "kernel keyring" : "process sealing");
}

}  // namespace
}  // namespace kivo::platform
