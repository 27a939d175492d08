// Password protection in the kernel's keyring: the clear password is handed
// to the kernel as a "user" key in the process keyring and read back for
// each transaction; the process itself keeps only the key's serial and the
// random tag that the key's payload starts with.
#include <dirent.h>
#include <keyutils.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "platform/buffer.h"
#include "platform/password_backend.h"
#include "platform/random.h"

namespace kivo::platform {

namespace {

constexpr char kKeyType[] = "user";
constexpr char kDescriptionPrefix[] = "kivolib:password:";
constexpr size_t kTagSize = 16;
// Backend data: [0, 4) key serial; [4, 20) random tag. The key's payload is
// the tag and then the password, so that one read both opens the blob and
// proves the key its own: a stale blob cannot open a later key that happens
// to get the same serial. The tag is spelled in the key's description too,
// which keeps every description distinct (adding a key under a description
// the keyring has would replace that key).
constexpr size_t kSerialSize = sizeof(key_serial_t);
constexpr size_t kDataSize = kSerialSize + kTagSize;

// Only threads holding the process keyring possess the key. View and search
// let us check and invalidate it; set-attribute lets us revoke it where
// invalidation is missing; nobody may link it elsewhere or rewrite it.
constexpr key_perm_t kPossessorOnly = KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_SETATTR;

// Set while the library loads when the process had one thread and got its
// process keyring then; every later thread shares it.
bool gKeyringInstalledAtLoad = false;

bool SingleThreaded() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  int threads = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++threads;
  }
  ::closedir(dir);
  return threads == 1;
}

// A forked child gets no process keyring (and cannot open its parent's
// keys); it is single-threaded right now, so this is the moment to give it
// one that its future threads will share.
void InstallInForkedChild() { (void)keyctl_get_keyring_ID(KEY_SPEC_PROCESS_KEYRING, 1); }

// A keyring installed by one thread is invisible to threads that already
// exist, so it must be in place before the application starts any.
struct LoadTimeKeyring {
  LoadTimeKeyring() {
    if (!SingleThreaded()) return;
    if (keyctl_get_keyring_ID(KEY_SPEC_PROCESS_KEYRING, 1) < 0) return;
    gKeyringInstalledAtLoad = true;
    (void)::pthread_atfork(nullptr, nullptr, InstallInForkedChild);
  }
};
const LoadTimeKeyring gLoadTimeKeyring;

std::string Description(const uint8_t tag[kTagSize]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string d = kDescriptionPrefix;
  for (size_t i = 0; i < kTagSize; ++i) {
    d.push_back(kDigits[tag[i] >> 4]);
    d.push_back(kDigits[tag[i] & 0xF]);
  }
  return d;
}

void DropKey(key_serial_t serial) {
  if (keyctl_invalidate(serial) == 0) return;
  (void)keyctl_revoke(serial);
  (void)keyctl_unlink(serial, KEY_SPEC_PROCESS_KEYRING);
}

// Adds a possessor-only key holding tag and then size bytes of payload; 0 on
// refusal.
key_serial_t AddKey(const uint8_t tag[kTagSize], const uint8_t* payload, uint32_t size) {
  const std::string description = Description(tag);
  const size_t tagged = kTagSize + size;
  auto* bytes = static_cast<uint8_t*>(std::malloc(tagged));
  if (bytes == nullptr) return 0;
  std::memcpy(bytes, tag, kTagSize);
  if (size > 0) std::memcpy(bytes + kTagSize, payload, size);
  const key_serial_t serial = add_key(kKeyType, description.c_str(), bytes, tagged, KEY_SPEC_PROCESS_KEYRING);
  SecureZero(bytes, tagged);
  std::free(bytes);
  if (serial < 0) return 0;
  if (keyctl_setperm(serial, kPossessorOnly) != 0) {
    DropKey(serial);
    return 0;
  }
  return serial;
}

size_t DataSize(uint32_t) { return kDataSize; }

// The backend's entries answer kInternalError rather than throw: a buffer of
// clear bytes may be waiting on them.
ResultCode Seal(const uint8_t* clear, uint32_t clearSize, uint8_t* data) noexcept try {
  uint8_t tag[kTagSize];
  if (FillRandom(tag, sizeof tag) != kSuccess) return kInternalError;
  const key_serial_t serial = AddKey(tag, clear, clearSize);
  if (serial == 0) return kInternalError;
  std::memcpy(data, &serial, kSerialSize);
  std::memcpy(data + kSerialSize, tag, kTagSize);
  return kSuccess;
} catch (...) {
  return kInternalError;
}

// Reads the key's payload into tagged (size bytes) and checks that it is
// ours: exactly that long and opening with the tag.
bool ReadTagged(key_serial_t serial, const uint8_t tag[kTagSize], uint8_t* tagged, size_t size) {
  // keyctl_read answers the payload's full size whatever it copied; a key
  // of another size, or another type, is not ours.
  const long n = keyctl_read(serial, reinterpret_cast<char*>(tagged), size);
  return n >= 0 && static_cast<unsigned long>(n) == size && CRYPTO_memcmp(tagged, tag, kTagSize) == 0;
}

// One system call per transaction: the read itself.
ResultCode Open(const uint8_t* data, uint32_t clearSize, uint8_t* clear) noexcept {
  key_serial_t serial;
  std::memcpy(&serial, data, kSerialSize);
  const uint8_t* tag = data + kSerialSize;
  const size_t size = kTagSize + clearSize;
  // Passwords as people type them fit on the stack; longer ones take the heap.
  uint8_t local[kTagSize + 512];
  uint8_t* tagged = size <= sizeof local ? local : static_cast<uint8_t*>(std::malloc(size));
  if (tagged == nullptr) return kInternalError;
  const bool ours = ReadTagged(serial, tag, tagged, size);
  if (ours) std::memcpy(clear, tagged + kTagSize, clearSize);
  SecureZero(tagged, size);
  if (tagged != local) std::free(tagged);
  return ours ? kSuccess : kInternalError;
}

void Discard(const uint8_t* data, uint32_t) {
  key_serial_t serial;
  std::memcpy(&serial, data, kSerialSize);
  DropKey(serial);
}

bool Probe() noexcept try {
  if (!gKeyringInstalledAtLoad) return false;
  uint8_t tag[kTagSize];
  if (FillRandom(tag, sizeof tag) != kSuccess) return false;
  static constexpr uint8_t kPayload[] = {'p', 'r', 'o', 'b', 'e'};
  const key_serial_t serial = AddKey(tag, kPayload, sizeof kPayload);
  if (serial == 0) return false;
  uint8_t back[kTagSize + sizeof kPayload] = {};
  const bool read = ReadTagged(serial, tag, back, sizeof back);
  DropKey(serial);
  return read && std::memcmp(back + kTagSize, kPayload, sizeof kPayload) == 0;
} catch (...) {
  return false;
}

}  // namespace

bool KernelKeyringUsable() {
  static const bool usable = Probe();
  return usable;
}

const ProtectionBackend& KernelKeyringBackend() {
  static const ProtectionBackend backend{PasswordBackend::kKernelKeyring, DataSize, Seal, Open, Discard};
  return backend;
}

}  // namespace kivo::platform
