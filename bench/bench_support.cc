// Shared helpers of kivo_bench.
#include "bench_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/host_identity.h"
#include "base/bytes.h"
#include "protocol/framing.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"

namespace kivo::bench {

namespace {

// The scratch directories that exist now, removed by a failing run too.
std::mutex gScratchLock;
std::vector<std::string> gScratchDirs;

}  // namespace

void Fail(const std::string& what) {
  std::fprintf(stderr, "kivo_bench: %s\n", what.c_str());
  std::fflush(stdout);
  // Other threads (the emulator's, other measuring threads) may still be at
  // work: ending the process without running static destructors and
  // OpenSSL's exit handlers under their feet keeps the failure message the
  // last word.
  {
    std::lock_guard<std::mutex> guard(gScratchLock);
    std::error_code ec;
    for (const std::string& dir : gScratchDirs) std::filesystem::remove_all(dir, ec);
  }
  std::_Exit(1);
}

void Check(uint32_t result, const char* what) {
  if (result != 0) Fail(std::string(what) + " returned " + std::to_string(result));
}

Stats Summarize(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = samples[samples.size() / 2];
  s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return s;
}

Scratch::Scratch() {
  char pattern[] = "/tmp/kivo-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("cannot make a temporary directory");
  path_ = pattern;
  {
    std::lock_guard<std::mutex> guard(gScratchLock);
    gScratchDirs.push_back(path_);
  }
  std::filesystem::create_directory(Provider());
  std::ofstream(File("product_uuid")) << "4c4c4544-0042-3510-8052-b4c04f4e3232\n";
  setenv("KIVOLIB_PROVIDER_DIR", Provider().c_str(), 1);
  setenv("KIVOLIB_SETTINGS_FILE", File("settings").c_str(), 1);
  setenv("KIVOLIB_PRODUCT_UUID_FILE", File("product_uuid").c_str(), 1);
  platform::ResetHostUuidCacheForTesting();
}

Scratch::~Scratch() {
  std::lock_guard<std::mutex> guard(gScratchLock);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  gScratchDirs.erase(std::remove(gScratchDirs.begin(), gScratchDirs.end(), path_), gScratchDirs.end());
}

CountedString Counted(std::u16string& text) {
  const auto bytes = static_cast<uint16_t>(text.size() * 2);
  return CountedString{bytes, bytes, text.empty() ? nullptr : &text[0]};
}

Identity::Identity(const std::string& tag) : s1_(u"kivo-bench"), s2_(u"measurements"), s3_(tag.begin(), tag.end()) {
  c1_ = Counted(s1_);
  c2_ = Counted(s2_);
  c3_ = Counted(s3_);
}

Bytes SignedRequest(ApplicationHandle handle, protocol::CommandIndex index, const protocol::RequestLayout& layout) {
  protocol::ApplicationSession* session = protocol::FromHandle(handle);
  protocol::MessageBuffer buffer(session->MaxMessageSize);
  buffer.AppendZeros(protocol::kRequestPrefixSize);
  buffer.AppendU32(session->ApplicationId);
  layout.AppendTo(buffer);
  Check(protocol::BuildRequest(session, index, buffer), "signing a baseline request");
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

void ExpectDeviceSuccess(const Bytes& response, const char* road) {
  uint32_t status = 1;
  if (!base::ByteView(response.data(), response.size()).U32At(20, &status) || status != 0) {
    Fail(std::string(road) + " baseline: the device refused a request (status " + std::to_string(status) + ", " +
         std::to_string(response.size()) + " bytes)");
  }
}

unsigned CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace kivo::bench
