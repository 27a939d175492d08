// A complete environment for session tests: a temporary directory holding
// the settings file, the product-UUID file and the local provider's sockets;
// an in-process emulator serving HTTP (Digest) and the local channel; the
// library started and the test's thread prepared.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "emulator.h"
#include "kivolib.h"
#include "platform/host_identity.h"
#include "platform/library_state.h"
#include "protocol/session.h"
#include "protocol/session_list.h"
#include "temp_dir.h"

namespace kivo::testing {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "correct horse";
constexpr char16_t kUser16[] = u"admin";
constexpr char16_t kPassword16[] = u"correct horse";

// Identity strings that stay alive as long as the object.
struct Identity {
  explicit Identity(std::u16string a = u"kivo-tests", std::u16string b = u"sessions", std::u16string c = u"1.0")
      : s1(std::move(a)), s2(std::move(b)), s3(std::move(c)) {
    id1 = Counted(s1);
    id2 = Counted(s2);
    id3 = Counted(s3);
  }
  Identity(const Identity&) = delete;
  static CountedString Counted(std::u16string& s) {
    return CountedString{static_cast<uint16_t>(s.size() * 2), static_cast<uint16_t>(s.size() * 2),
                         s.empty() ? nullptr : &s[0]};
  }
  std::u16string s1, s2, s3;
  CountedString id1{}, id2{}, id3{};
};

class SessionEnvironment : public ::testing::Test {
 protected:
  // Tests adjust options_ (and the settings file) before Start().
  void SetUp() override {
    temp_ = std::make_unique<test::TempDir>();
    dir_ = temp_->path();
    providerDir_ = temp_->MakeDir("provider");
    settingsFile_ = temp_->File("settings");
    const std::string uuidFile = temp_->Write("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e3232\n");
    setenv("KIVOLIB_PROVIDER_DIR", providerDir_.c_str(), 1);
    setenv("KIVOLIB_SETTINGS_FILE", settingsFile_.c_str(), 1);
    setenv("KIVOLIB_PRODUCT_UUID_FILE", uuidFile.c_str(), 1);
    platform::ResetHostUuidCacheForTesting();
    options_.user = kUser;
    options_.password = kPassword;
    options_.providerDir = providerDir_;
  }

  // Starts the emulator (inside the network namespace at netnsPath when one
  // is given: its sockets then live there) and the library.
  void Start(const std::string& netnsPath = "") {
    std::string error;
    if (netnsPath.empty()) {
      emulator_ = emulator::Emulator::Start(options_, &error);
    } else {
      // A namespace switch affects only the calling thread, so the listening
      // sockets are made on a thread of their own.
      std::thread([&] {
        int fd = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
          error = "cannot enter " + netnsPath;
        } else {
          emulator_ = emulator::Emulator::Start(options_, &error);
        }
        if (fd >= 0) close(fd);
      }).join();
    }
    ASSERT_NE(emulator_, nullptr) << error;
    uint32_t major = 2, minor = 0, revision = 0;
    ASSERT_EQ(KIVOLIB_Initialize(&major, &minor, &revision), KIVOLIB_STATUS_SUCCESS);
    ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), KIVOLIB_STATUS_SUCCESS);
  }

  void TearDown() override {
    KIVOLIB_UninitializeCOMinThread();
    KIVOLIB_Uninitialize();
    emulator_.reset();
    temp_.reset();
  }

  uint32_t Register(ApplicationHandle* handle, const Identity& identity, const std::string& url,
                    const char16_t* user = kUser16, const char16_t* password = kPassword16,
                    const TransportOptions* options = nullptr, const uint8_t* hostUuid = nullptr) {
    return KIVOLIB_RegisterApplicationEx(handle, user, password, url.c_str(), hostUuid, &identity.id1, &identity.id2,
                                         &identity.id3, options);
  }

  // Entries of the emulator's request log for one command index.
  size_t CountRequests(uint32_t commandIndex, const std::string& road = "") {
    size_t n = 0;
    for (const auto& e : emulator_->device().Log().Snapshot()) {
      if (e.commandIndex == commandIndex && (road.empty() || e.road == road)) ++n;
    }
    return n;
  }

  size_t SessionCount() {
    size_t n = 0;
    std::lock_guard<std::mutex> lock(protocol::SessionListLock());
    for (auto* s = protocol::SessionListHeadLocked(); s != nullptr; s = s->Next) ++n;
    return n;
  }

  std::unique_ptr<test::TempDir> temp_;
  std::string dir_, providerDir_, settingsFile_;
  emulator::EmulatorOptions options_;
  std::unique_ptr<emulator::Emulator> emulator_;
};

}  // namespace kivo::testing
