// The settings file: reading CRYPTO and UUID from what administrators and
// other processes may have left there, and adding UUID without losing
// anything, atomically and only where the user may write.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/settings_file.h"
#include "platform_env.h"

namespace kivo::platform {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadTextFile;
using testing::RunInChild;
using namespace std::string_literals;

class SettingsTest : public testing::PlatformEnvironment {
 protected:
  std::vector<std::string> DirectoryEntries() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(settingsDir_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      ::closedir(d);
    }
    return names;
  }
};

constexpr uint8_t kSample[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST_F(SettingsTest, CryptoSettingTable) {
  struct Case {
    const char* file;  // null: no settings file at all
    ResultCode result;
    uint32_t value;
  };
  const Case cases[] = {
      {nullptr, kGeneralFailure, 0xDEADBEEF},
      {"# nothing here\nUUID=00\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=1\n", kSuccess, 1},
      {"CRYPTO=0\n", kSuccess, 0},
      {"CRYPTO=0x10\n", kSuccess, 16},
      {"CRYPTO=0XfF", kSuccess, 255},
      {"CRYPTO=4294967295\n", kSuccess, 0xFFFFFFFF},
      {"CRYPTO=0xFFFFFFFF\n", kSuccess, 0xFFFFFFFF},
      {"  CRYPTO = 7 \r\n", kSuccess, 7},
      {"CRYPTO=2\nCRYPTO=3\n", kSuccess, 3},  // a later line overrides
      {"CRYPTO=4294967296\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=0x100000000\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=00000000000000000000042\n", kSuccess, 42},
      {"CRYPTO=12abc\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=-1\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=+1\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=0x\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=\n", kGeneralFailure, 0xDEADBEEF},
      {"CRYPTO=1 2\n", kGeneralFailure, 0xDEADBEEF},
      {"#CRYPTO=1\n", kGeneralFailure, 0xDEADBEEF},
      {"crypto=1\n", kGeneralFailure, 0xDEADBEEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file == nullptr ? "(no file)" : c.file);
    ::unlink(settingsFile_.c_str());
    if (c.file != nullptr) WriteSettings(c.file);
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(ReadCryptoSetting(&value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(SettingsTest, StoredUuidTable) {
  struct Case {
    const char* value;
    bool readable;
    size_t bytes;
  };
  const Case cases[] = {
      {"33221100554477668899AABBCCDDEEFF", true, 16},
      {"33221100554477668899aabbccddeeff", true, 16},
      {"3322110055447766", true, 8},  // the rest of out keeps what it held
      {"33221100554477668899AABBCCDDEEFF00112233", false, 0},
      {"33221100554477668899AABBCCDDEEFF0", false, 0},
      {"3322110055447766G", false, 0},
      {"33221100-55447766", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteSettings(std::string("# host\nUUID=") + c.value + "\n");
    uint8_t out[16];
    std::memset(out, 0xA5, sizeof out);
    size_t n = 99;
    ASSERT_EQ(ReadStoredUuid(out, &n), c.readable);
    if (!c.readable) {
      EXPECT_EQ(n, 99u);
      for (uint8_t b : out) EXPECT_EQ(b, 0xA5);
      continue;
    }
    EXPECT_EQ(n, c.bytes);
    EXPECT_EQ(std::memcmp(out, kSample, c.bytes), 0);
    for (size_t i = c.bytes; i < 16; ++i) EXPECT_EQ(out[i], 0xA5);
  }
}

TEST_F(SettingsTest, StoreKeepsEveryOtherLineAndReplacesAnUnreadableValue) {
  const std::string before =
      "# Written by the installer\n"
      "\n"
      "CRYPTO=0\n"
      "UUID=0011\xff\n"
      "   # indented comment\n"
      "garbage line without equals\n"
      "UUID=also bad\n"
      "OTHER=x";
  WriteSettings(before);
  ::umask(077);  // the file must still come out 0644
  uint8_t out[16];
  std::memcpy(out, kSample, sizeof out);
  ASSERT_EQ(StoreUuidOnce(out), kSuccess);
  ::umask(022);
  EXPECT_EQ(ReadTextFile(settingsFile_),
            "# Written by the installer\n"
            "\n"
            "CRYPTO=0\n"
            "UUID=33221100554477668899AABBCCDDEEFF\n"
            "   # indented comment\n"
            "garbage line without equals\n"
            "OTHER=x");
  EXPECT_EQ(ModeOf(settingsFile_), 0644u);
  uint32_t crypto = 5;
  EXPECT_EQ(ReadCryptoSetting(&crypto), kSuccess);
  EXPECT_EQ(crypto, 0u);

  // A readable value is never rewritten: the caller gets it instead.
  const std::string stored = ReadTextFile(settingsFile_);
  uint8_t other[16] = {1, 2, 3};
  ASSERT_EQ(StoreUuidOnce(other), kSuccess);
  EXPECT_EQ(std::memcmp(other, kSample, 16), 0);
  EXPECT_EQ(ReadTextFile(settingsFile_), stored);
}

TEST_F(SettingsTest, StoreCreatesTheDirectoryAndFile) {
  ::umask(077);
  uint8_t out[16];
  std::memcpy(out, kSample, sizeof out);
  ASSERT_EQ(StoreUuidOnce(out), kSuccess);
  ::umask(022);
  EXPECT_EQ(ModeOf(dir_ + "/etc"), 0755u);
  EXPECT_EQ(ModeOf(settingsDir_), 0755u);
  EXPECT_EQ(ModeOf(settingsFile_), 0644u);
  EXPECT_EQ(ReadTextFile(settingsFile_), "UUID=33221100554477668899AABBCCDDEEFF\n");
  // Only the file and its lock are left: no temporary file.
  auto names = DirectoryEntries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "settings.lock"}));
}

TEST_F(SettingsTest, HostileFileContentIsNeitherReadNorLost) {
  // Larger than any settings file: refused whole, and never overwritten.
  const std::string huge = "CRYPTO=1\n" + std::string(kMaxSettingsFileSize, '#');
  WriteSettings(huge);
  uint32_t crypto = 0;
  EXPECT_EQ(ReadCryptoSetting(&crypto), kGeneralFailure);
  uint8_t out[16] = {};
  EXPECT_EQ(StoreUuidOnce(out), kGeneralFailure);
  EXPECT_EQ(ReadTextFile(settingsFile_), huge);

  // A very long line is kept but never taken as a setting.
  const std::string longLine = "CRYPTO=" + std::string(5000, '0') + "1\n";
  WriteSettings(longLine + "UUID=" + std::string(4000, 'A') + "\nCRYPTO\0=1\n"s);
  EXPECT_EQ(ReadCryptoSetting(&crypto), kGeneralFailure);
  std::memcpy(out, kSample, 16);
  ASSERT_EQ(StoreUuidOnce(out), kSuccess);
  const std::string after = ReadTextFile(settingsFile_);
  EXPECT_EQ(after.compare(0, longLine.size(), longLine), 0);
  EXPECT_NE(after.find("UUID=33221100554477668899AABBCCDDEEFF\n"), std::string::npos);

  // A FIFO in place of the file must not hang the reader.
  ::unlink(settingsFile_.c_str());
  ASSERT_EQ(::mkfifo(settingsFile_.c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadCryptoSetting(&crypto), kGeneralFailure);
  EXPECT_EQ(StoreUuidOnce(out), kGeneralFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SettingsTest, UserWhoCannotWriteGetsGeneralFailureAndNoPartialFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  WriteSettings("# root's file\nCRYPTO=1\n");
  const std::string before = ReadTextFile(settingsFile_);
  const auto asNobody = [](const std::function<int()>& body) {
    return RunInChild([&body] {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
      return body();
    });
  };

  // The directory and file belong to root: no lock file, no write.
  EXPECT_EQ(asNobody([] {
              uint8_t out[16] = {9};
              if (StoreUuidOnce(out) != kGeneralFailure) return 1;
              uint32_t crypto = 0;
              return ReadCryptoSetting(&crypto) == kSuccess && crypto == 1 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(ReadTextFile(settingsFile_), before);
  auto names = DirectoryEntries();
  EXPECT_EQ(names, std::vector<std::string>{"settings"});

  // Nor under a directory that does not exist yet.
  ::setenv("KIVOLIB_SETTINGS_FILE", (dir_ + "/new/settings").c_str(), 1);
  EXPECT_EQ(asNobody([] {
              uint8_t out[16] = {9};
              return StoreUuidOnce(out) == kGeneralFailure ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(Exists(dir_ + "/new"));
  ::setenv("KIVOLIB_SETTINGS_FILE", settingsFile_.c_str(), 1);

  // Once root has stored a value (lock file now present), the user reads it.
  uint8_t stored[16];
  std::memcpy(stored, kSample, 16);
  ASSERT_EQ(StoreUuidOnce(stored), kSuccess);
  EXPECT_EQ(asNobody([] {
              uint8_t out[16] = {};
              return StoreUuidOnce(out) == kSuccess && std::memcmp(out, kSample, 16) == 0 ? 0 : 1;
            }),
            0);
}

}  // namespace
}  // namespace kivo::platform
