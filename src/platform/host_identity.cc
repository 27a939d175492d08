// The host identifier: the firmware's product UUID when it is usable, else a
// machine-wide random identifier kept in the settings file; cached for the
// life of the process once a fetch succeeds.
#include "platform/host_identity.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/random.h"
#include "platform/settings.h"
#include "platform/settings_file.h"
#include "platform/thread_state.h"

namespace kivo::platform {

namespace {

constexpr char kDefaultProductUuidFile[] = "/sys/class/dmi/id/product_uuid";
constexpr size_t kUuidTextLength = 36;

// One per process. The lock serialises fetches, so only one ObtainHostUuid
// runs at a time and no reader sees a half-written value beside a cleared
// pending flag. Constant-initialised: usable before any constructor runs,
// and never destroyed before a late caller.
struct HostUuidCache {
  std::mutex lock;
  bool pending = true;                // guarded by lock
  uint8_t value[kHostUuidSize] = {};  // guarded by lock; valid once !pending
};

HostUuidCache& Cache() {
  static HostUuidCache* cache = new HostUuidCache();  // never destroyed: callers may outlive static destruction
  return *cache;
}

// Text order (big-endian fields) <-> GUID memory layout: the first three
// groups change byte order, the last eight bytes stay. The swap is its own
// inverse.
void SwapGuidFields(uint8_t b[kHostUuidSize]) {
  std::reverse(b, b + 4);
  std::swap(b[4], b[5]);
  std::swap(b[6], b[7]);
}

bool IsAll(const uint8_t b[kHostUuidSize], uint8_t v) {
  return std::all_of(b, b + kHostUuidSize, [v](uint8_t x) { return x == v; });
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void ParseUuidText(const char* text, size_t length, uint8_t out[kHostUuidSize]) {
  if (text == nullptr || length != kUuidTextLength) return;
  size_t k = 0;
  for (size_t i = 0; i < length && k < 2 * kHostUuidSize; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      continue;  // hyphens, and lower-case letters too: callers upper-case first
    }
    uint8_t& byte = out[k / 2];
    byte = k % 2 == 0 ? static_cast<uint8_t>(digit) : static_cast<uint8_t>(byte * 16 + digit);
    ++k;
  }
  SwapGuidFields(out);
}

bool QueryProductUuid(uint8_t out[kHostUuidSize]) {
  const char* env = std::getenv("KIVOLIB_PRODUCT_UUID_FILE");
  const std::string path = env != nullptr && env[0] != '\0' ? std::string(env) : std::string(kDefaultProductUuidFile);
  std::string text;
  // The settings reader is bounded and refuses FIFOs and devices, which is
  // what a redirected product-UUID path needs as well.
  if (ReadSettingsText(path, &text) != FileReadStatus::kRead) return false;
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  // Firmware reports the identifier in lower case here and in upper case
  // elsewhere; the bytes must be the same in both places.
  std::string upper = text.substr(begin, end - begin);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  ParseUuidText(upper.data(), upper.size(), out);
  return true;
}

ResultCode ObtainHostUuid(uint8_t out[kHostUuidSize]) {
  std::memset(out, 0, kHostUuidSize);
  const ResultCode probe = ProbeThread();
  if (probe != kSuccess) return probe;

  (void)QueryProductUuid(out);  // the bytes decide, not the flag
  if (!IsAll(out, 0x00) && !IsAll(out, 0xFF)) return kSuccess;

  size_t stored = 0;
  if (ReadStoredUuid(out, &stored)) return kSuccess;

  // A random (version 4) UUID, made here rather than by libuuid, which
  // every process would otherwise load for this one call on a machine's
  // first registration. The version and variant bits sit in text order;
  // the identifier is in GUID layout.
  if (FillRandom(out, kHostUuidSize) != kSuccess) return kGeneralFailure;
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  SwapGuidFields(out);
  return StoreUuidOnce(out);
}

ResultCode GetHostUuid(uint8_t out[kHostUuidSize]) {
  HostUuidCache& cache = Cache();
  const std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.pending) {
    uint8_t fetched[kHostUuidSize];
    const ResultCode result = ObtainHostUuid(fetched);
    if (result != kSuccess) return result;
    std::memcpy(cache.value, fetched, kHostUuidSize);
    cache.pending = false;
  }
  std::memcpy(out, cache.value, kHostUuidSize);
  return kSuccess;
}

void ResetHostUuidCacheForTesting() {
  HostUuidCache& cache = Cache();
  const std::lock_guard<std::mutex> guard(cache.lock);
  cache.pending = true;
  std::memset(cache.value, 0, kHostUuidSize);
}

}  // namespace kivo::platform
