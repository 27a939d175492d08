// The buffers that ProtectPassword and UnprotectPassword hand out, and the
// choice of protection backend.
//
// Every buffer carries a small header in front of the pointer the caller
// sees, so that ReleaseProtectedBuffer knows what it is releasing and how
// many bytes to wipe. A protected blob's body starts with the backend that
// made it and the clear size, then that backend's data.
#include "platform/password_protection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/buffer.h"
#include "platform/password_backend.h"

namespace kivo::platform {

namespace {

constexpr uint32_t kBufferMagic = 0x4B565042;  // "KVPB"
enum class BufferKind : uint32_t { kClear = 1, kProtected = 2 };

// 16 bytes, so the body keeps malloc's alignment.
struct BufferHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t bodySize;  // bytes after the header, all of them wiped on release
  uint32_t reserved;
};
static_assert(sizeof(BufferHeader) == kPasswordBufferHeaderSize, "header keeps the body aligned");

// Protected body: [0, 4) backend; [4, 8) clear size; then the backend data.
constexpr size_t kPrefixSize = 8;

// Passwords beyond this are refused rather than protected: no credential is
// that long, and it keeps every size far from overflow.
constexpr uint32_t kMaxClearSize = 1u << 20;

// The clear copy gets two zero bytes beyond its size, so that a caller
// reading it as a string stops inside the buffer whatever the content.
constexpr size_t kClearGuard = 2;

uint8_t* Allocate(BufferKind kind, size_t bodySize) {
  auto* base = static_cast<uint8_t*>(std::malloc(sizeof(BufferHeader) + bodySize));
  if (base == nullptr) return nullptr;
  const BufferHeader header{kBufferMagic, static_cast<uint32_t>(kind), static_cast<uint32_t>(bodySize), 0};
  std::memcpy(base, &header, sizeof header);
  return base + sizeof header;
}

bool HeaderOf(const void* body, BufferHeader* header) {
  std::memcpy(header, static_cast<const uint8_t*>(body) - sizeof(BufferHeader), sizeof *header);
  return header->magic == kBufferMagic;
}

void WipeAndFree(void* body) {
  BufferHeader header;
  if (!HeaderOf(body, &header)) return;
  uint8_t* base = static_cast<uint8_t*>(body) - sizeof header;
  SecureZero(base, sizeof header + header.bodySize);
  std::free(base);
}

const ProtectionBackend* BackendById(uint32_t id) {
  if (id == static_cast<uint32_t>(PasswordBackend::kKernelKeyring)) return &KernelKeyringBackend();
  if (id == static_cast<uint32_t>(PasswordBackend::kProcessSealing)) return &ProcessSealingBackend();
  return nullptr;
}

// 0 until a test picks a backend.
std::atomic<uint32_t> gTestBackend{0};

const ProtectionBackend& ChosenBackend() {
  if (const ProtectionBackend* forced = BackendById(gTestBackend.load())) return *forced;
  static const ProtectionBackend& decided = KernelKeyringUsable() ? KernelKeyringBackend() : ProcessSealingBackend();
  return decided;
}

// Parses a protected body; false when it is not one of ours or its sizes
// disagree.
bool ReadProtected(const uint8_t* blob, uint32_t size, const ProtectionBackend** backend, uint32_t* clearSize) {
  BufferHeader header;
  if (!HeaderOf(blob, &header) || header.kind != static_cast<uint32_t>(BufferKind::kProtected) ||
      header.bodySize != size || size < kPrefixSize) {
    return false;
  }
  uint32_t id;
  std::memcpy(&id, blob, 4);
  std::memcpy(clearSize, blob + 4, 4);
  *backend = BackendById(id);
  return *backend != nullptr && *clearSize <= kMaxClearSize && (*backend)->dataSize(*clearSize) == size - kPrefixSize;
}

// Protects into a fresh blob with backend; null on refusal.
uint8_t* ProtectWith(const ProtectionBackend& backend, const uint8_t* clear, uint32_t clearSize) {
  const size_t bodySize = kPrefixSize + backend.dataSize(clearSize);
  uint8_t* body = Allocate(BufferKind::kProtected, bodySize);
  if (body == nullptr) return nullptr;
  const uint32_t id = static_cast<uint32_t>(backend.id);
  std::memcpy(body, &id, 4);
  std::memcpy(body + 4, &clearSize, 4);
  if (backend.seal(clear, clearSize, body + kPrefixSize) != kSuccess) {
    WipeAndFree(body);
    return nullptr;
  }
  return body;
}

ResultCode ProtectChecked(const char16_t* password, uint32_t* size, uint8_t** blob) {
  if (blob == nullptr) return kInvalidParameter;
  if (password == nullptr || size == nullptr || *size == 0) {
    *blob = nullptr;
    return kSuccess;
  }
  const uint32_t clearSize = *size;
  if (clearSize > kMaxClearSize) return kInvalidParameter;
  const auto* clear = reinterpret_cast<const uint8_t*>(password);
  const ProtectionBackend& backend = ChosenBackend();
  uint8_t* body = ProtectWith(backend, clear, clearSize);
  // The keyring has per-user quotas and a payload limit; a password it
  // cannot take is sealed in the process instead of going unprotected.
  if (body == nullptr && backend.id == PasswordBackend::kKernelKeyring) {
    body = ProtectWith(ProcessSealingBackend(), clear, clearSize);
  }
  if (body == nullptr) return kInternalError;
  BufferHeader header;
  (void)HeaderOf(body, &header);
  *blob = body;
  *size = header.bodySize;
  return kSuccess;
}

// clear is valid and already null.
ResultCode UnprotectChecked(const uint8_t* blob, uint32_t* size, char16_t** clear) {
  if (blob == nullptr || size == nullptr || *size == 0) return kSuccess;
  const ProtectionBackend* backend = nullptr;
  uint32_t clearSize = 0;
  if (!ReadProtected(blob, *size, &backend, &clearSize)) return kInvalidParameter;
  uint8_t* body = Allocate(BufferKind::kClear, clearSize + kClearGuard);
  if (body == nullptr) return kInternalError;
  std::memset(body, 0, clearSize + kClearGuard);
  const ResultCode opened = backend->open(blob + kPrefixSize, clearSize, body);
  if (opened != kSuccess) {
    WipeAndFree(body);
    return opened;
  }
  *size = clearSize;
  *clear = reinterpret_cast<char16_t*>(body);
  return kSuccess;
}

}  // namespace

PasswordBackend ActivePasswordBackend() { return ChosenBackend().id; }

void SelectPasswordBackendForTesting(PasswordBackend backend) { gTestBackend.store(static_cast<uint32_t>(backend)); }

void UseDecidedPasswordBackendForTesting() { gTestBackend.store(0); }

ResultCode ProtectPassword(const char16_t* password, uint32_t* size, uint8_t** blob) {
  try {
    return ProtectChecked(password, size, blob);
  } catch (...) {  // exhaustion: a refusal, never an exception into the caller
    return kInternalError;
  }
}

ResultCode UnprotectPassword(const uint8_t* blob, uint32_t* size, char16_t** clear) {
  if (clear == nullptr) return kInvalidParameter;
  *clear = nullptr;
  try {
    return UnprotectChecked(blob, size, clear);
  } catch (...) {
    return kInternalError;
  }
}

void ReleaseProtectedBuffer(void* buffer) {
  if (buffer == nullptr) return;
  BufferHeader header;
  if (!HeaderOf(buffer, &header)) return;  // not ours: leaking beats freeing a foreign pointer
  if (header.kind == static_cast<uint32_t>(BufferKind::kProtected)) {
    const auto* blob = static_cast<const uint8_t*>(buffer);
    const ProtectionBackend* backend = nullptr;
    uint32_t clearSize = 0;
    if (ReadProtected(blob, header.bodySize, &backend, &clearSize)) backend->discard(blob + kPrefixSize, clearSize);
  }
  WipeAndFree(buffer);
}

}  // namespace kivo::platform
