// Password protection inside the process, for kernels that refuse keyrings:
// AES-256-GCM under a random process key that lives in a locked page, kept
// out of core dumps and wiped in forked children.
//
// The blob alone does not open: its random identifier must still be in the
// live set, which ReleaseProtectedBuffer empties, so a copy of a released
// blob stays shut.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include <openssl/evp.h>

#include "platform/password_backend.h"
#include "platform/random.h"

namespace kivo::platform {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kIdSize = sizeof(uint64_t);
// Backend data: [0, 8) identifier; [8, 20) nonce; [20, 36) GCM tag; then
// the ciphertext, as long as the clear password.
constexpr size_t kIdOffset = 0;
constexpr size_t kNonceOffset = kIdOffset + kIdSize;
constexpr size_t kTagOffset = kNonceOffset + kNonceSize;
constexpr size_t kCipherOffset = kTagOffset + kTagSize;

// The page is wiped in a forked child (where the kernel supports it); armed
// then reads 0 and a fresh key is drawn before the next seal.
struct KeyPage {
  uint64_t armed;
  uint8_t key[kKeySize];
};

class SealingState {
 public:
  static SealingState& Get() {
    static SealingState* state = new SealingState();  // never destroyed: blobs may be released at exit
    return *state;
  }

  // Sets up ctx for direction (1 encrypt, 0 decrypt) under the process key.
  // For decryption the identifier must be live; for encryption it is made
  // live.
  bool Init(EVP_CIPHER_CTX* ctx, int encrypt, uint64_t id, const uint8_t nonce[kNonceSize]) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (page_ == nullptr) return false;
    if (encrypt == 1) {
      if (page_->armed == 0) {
        if (FillRandom(page_->key, kKeySize) != kSuccess) return false;
        page_->armed = 1;
      }
      try {
        if (!live_.insert(id).second) return false;
      } catch (const std::bad_alloc&) {
        return false;
      }
    } else if (page_->armed == 0 || live_.count(id) == 0) {
      return false;
    }
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, page_->key, nonce, encrypt) == 1) return true;
    if (encrypt == 1) live_.erase(id);
    return false;
  }

  void Forget(uint64_t id) {
    const std::lock_guard<std::mutex> guard(lock_);
    live_.erase(id);
  }

 private:
  SealingState() {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const size_t size = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    // Best effort: a refused lock (RLIMIT_MEMLOCK) or an older kernel still
    // leaves a key that is random per process and never written out by us.
    (void)::mlock(p, size);
    (void)::madvise(p, size, MADV_DONTDUMP);
    (void)::madvise(p, size, MADV_WIPEONFORK);
    page_ = static_cast<KeyPage*>(p);
  }

  std::mutex lock_;
  KeyPage* page_ = nullptr;              // written once, in the constructor
  std::unordered_set<uint64_t> live_;    // guarded by lock_: identifiers of unreleased blobs
};

struct CipherContext {
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// The identifier and the clear size are bound into the tag.
bool AddAssociatedData(EVP_CIPHER_CTX* ctx, const uint8_t id[kIdSize], uint32_t clearSize) {
  uint8_t aad[kIdSize + sizeof clearSize];
  std::memcpy(aad, id, kIdSize);
  std::memcpy(aad + kIdSize, &clearSize, sizeof clearSize);
  int n = 0;
  return EVP_CipherUpdate(ctx, nullptr, &n, aad, sizeof aad) == 1;
}

size_t DataSize(uint32_t clearSize) { return kCipherOffset + clearSize; }

ResultCode Seal(const uint8_t* clear, uint32_t clearSize, uint8_t* data) {
  if (clearSize > INT_MAX) return kInternalError;
  CipherContext c;
  if (c.ctx == nullptr || FillRandom(data, kIdSize + kNonceSize) != kSuccess) return kInternalError;
  uint64_t id;
  std::memcpy(&id, data + kIdOffset, kIdSize);
  SealingState& state = SealingState::Get();
  if (!state.Init(c.ctx, 1, id, data + kNonceOffset)) return kInternalError;
  int n = 0;
  int tail = 0;
  const bool ok = AddAssociatedData(c.ctx, data + kIdOffset, clearSize) &&
                  EVP_CipherUpdate(c.ctx, data + kCipherOffset, &n, clear, static_cast<int>(clearSize)) == 1 &&
                  EVP_CipherFinal_ex(c.ctx, data + kCipherOffset + n, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, data + kTagOffset) == 1;
  if (!ok) state.Forget(id);
  return ok ? kSuccess : kInternalError;
}

ResultCode Open(const uint8_t* data, uint32_t clearSize, uint8_t* clear) {
  if (clearSize > INT_MAX) return kInternalError;
  CipherContext c;
  if (c.ctx == nullptr) return kInternalError;
  uint64_t id;
  std::memcpy(&id, data + kIdOffset, kIdSize);
  if (!SealingState::Get().Init(c.ctx, 0, id, data + kNonceOffset)) return kInternalError;
  uint8_t tag[kTagSize];
  std::memcpy(tag, data + kTagOffset, kTagSize);
  int n = 0;
  int tail = 0;
  const bool opened = AddAssociatedData(c.ctx, data + kIdOffset, clearSize) &&
                      EVP_CipherUpdate(c.ctx, clear, &n, data + kCipherOffset, static_cast<int>(clearSize)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
                      EVP_CipherFinal_ex(c.ctx, clear + n, &tail) == 1;
  return opened ? kSuccess : kInternalError;
}

void Discard(const uint8_t* data, uint32_t) {
  uint64_t id;
  std::memcpy(&id, data + kIdOffset, kIdSize);
  SealingState::Get().Forget(id);
}

}  // namespace

const ProtectionBackend& ProcessSealingBackend() {
  static const ProtectionBackend backend{PasswordBackend::kProcessSealing, DataSize, Seal, Open, Discard};
  return backend;
}

}  // namespace kivo::platform
