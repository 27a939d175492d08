// Scratch space for the platform tests: a private temporary directory per
// test with the settings and product-UUID files redirected into it, the
// host-identifier cache emptied and the test's thread prepared.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/host_identity.h"
#include "platform/thread_state.h"

namespace kivo::testing {

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs body in a forked child and answers its exit status (-1 when it did
// not exit normally). body returns the child's exit code.
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PlatformEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivo-platform-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    settingsDir_ = dir_ + "/etc/kivolib";
    settingsFile_ = settingsDir_ + "/settings";
    productFile_ = dir_ + "/product_uuid";
    ::setenv("KIVOLIB_SETTINGS_FILE", settingsFile_.c_str(), 1);
    ::setenv("KIVOLIB_PRODUCT_UUID_FILE", productFile_.c_str(), 1);
    platform::ResetHostUuidCacheForTesting();
    platform::SetThreadPrepared(true);
  }

  void TearDown() override {
    platform::SetThreadPrepared(false);
    platform::ResetHostUuidCacheForTesting();
    ::unsetenv("KIVOLIB_SETTINGS_FILE");
    ::unsetenv("KIVOLIB_PRODUCT_UUID_FILE");
    if (!dir_.empty()) {
      const std::string command = "rm -rf '" + dir_ + "'";
      (void)std::system(command.c_str());
    }
  }

  // Writes the settings file, creating its directory.
  void WriteSettings(const std::string& text) {
    (void)::mkdir((dir_ + "/etc").c_str(), 0755);
    (void)::mkdir(settingsDir_.c_str(), 0755);
    WriteTextFile(settingsFile_, text);
  }

  std::string dir_, settingsDir_, settingsFile_, productFile_;
};

}  // namespace kivo::testing
