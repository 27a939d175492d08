#include "support/library_env.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/library_state.h"
#include "support/check.h"

namespace kivo::fuzz {

namespace {

std::string MakePrivateDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kivo-fuzz-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  FUZZ_CHECK(mkdtemp(buffer.data()) != nullptr, "cannot create a directory from %s", pattern.c_str());
  return buffer.data();
}

void RemovePrivateDirectory() {
  std::error_code ec;
  std::filesystem::remove_all(PrivateDirectory(), ec);
}

}  // namespace

const std::string& PrivateDirectory() {
  static const std::string* directory = [] {
    auto* path = new std::string(MakePrivateDirectory());
    std::atexit(RemovePrivateDirectory);
    return path;
  }();
  return *directory;
}

void StartLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string& dir = PrivateDirectory();
    std::ofstream(dir + "/product_uuid") << "4C4C4544-0042-3510-8052-B4C04F4E3732\n";
    std::filesystem::create_directories(dir + "/provider");
    std::filesystem::create_directories(dir + "/certs");
    setenv("KIVOLIB_SETTINGS_FILE", (dir + "/settings").c_str(), 1);
    setenv("KIVOLIB_PRODUCT_UUID_FILE", (dir + "/product_uuid").c_str(), 1);
    setenv("KIVOLIB_PROVIDER_DIR", (dir + "/provider").c_str(), 1);
    setenv("KIVOLIB_CERT_STORE", (dir + "/certs").c_str(), 1);
    uint32_t major = 2, minor = 0, revision = 0;
    FUZZ_CHECK(KIVOLIB_Initialize(&major, &minor, &revision) == KIVOLIB_STATUS_SUCCESS, "library start");
    FUZZ_CHECK(KIVOLIB_InitializeCOMinThread() == KIVOLIB_STATUS_SUCCESS, "thread preparation");
  });
}

void RemoveAllSessions() {
  for (;;) {
    protocol::ApplicationSession* head = nullptr;
    {
      std::lock_guard<std::mutex> lock(protocol::SessionListLock());
      head = protocol::SessionListHeadLocked();
    }
    if (head == nullptr) return;
    protocol::RemoveSession(head);
  }
}

size_t SessionCount() {
  std::lock_guard<std::mutex> lock(protocol::SessionListLock());
  size_t n = 0;
  for (auto* s = protocol::SessionListHeadLocked(); s != nullptr; s = s->Next) ++n;
  return n;
}

HandMadeSession::HandMadeSession(uint32_t maxMessageSize, const char* url) {
  std::memset(keys_.RequestKey, 0x11, sizeof keys_.RequestKey);
  std::memset(keys_.ResponseKey, 0x22, sizeof keys_.ResponseKey);
  record_ = static_cast<protocol::ApplicationSession*>(std::calloc(1, sizeof(protocol::ApplicationSession)));
  FUZZ_CHECK(record_ != nullptr, "out of memory");
  *record_ = protocol::MakeTemplateSession();
  record_->Keys = keys_;
  record_->ApplicationId = kApplicationId;
  record_->SequenceNumber = 2;
  record_->ProtocolMinor = 3;
  if (maxMessageSize != 0) record_->MaxMessageSize = maxMessageSize;
  record_->IdleTimeout = protocol::kDefaultIdleTimeout;
  record_->SecondTimeout = protocol::kDefaultSecondTimeout;
  record_->LastRequestTime = platform::NowSeconds();
  if (url != nullptr) {
    record_->TargetUrl = static_cast<char*>(std::malloc(std::strlen(url) + 1));
    FUZZ_CHECK(record_->TargetUrl != nullptr, "out of memory");
    std::strcpy(record_->TargetUrl, url);
  }
  std::lock_guard<std::mutex> lock(protocol::SessionListLock());
  protocol::InsertSessionLocked(record_);
}

HandMadeSession::~HandMadeSession() {
  // Also frees this record, unless an operation of the run already did.
  RemoveAllSessions();
}

}  // namespace kivo::fuzz
