// The two ways a session password is kept protected, behind one small table
// so that ProtectPassword picks one once and every blob remembers which one
// made it.
//
// - Kernel keyring: the clear password lives only in kernel memory, as a
//   "user" key in the process keyring with possessor-only permissions; the
//   blob holds the key's serial and a random tag. Releasing the blob
//   invalidates the key, and the key dies with the process.
// - Process sealing: where the kernel refuses keyrings (containers commonly
//   filter the keyring calls), the password is sealed with AES-256-GCM under
//   a random process key that lives in a locked, never-dumped page; the blob
//   holds a random nonce, the tag and the ciphertext.
//
// A backend's data follows the blob's common prefix; its size is fixed by
// the clear size alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace kivo::platform {

// Bytes of bookkeeping in front of every buffer that ProtectPassword and
// UnprotectPassword hand out.
constexpr size_t kPasswordBufferHeaderSize = 16;

enum class PasswordBackend : uint32_t {
  kKernelKeyring = 1,
  kProcessSealing = 2,
};

struct ProtectionBackend {
  PasswordBackend id;
  // Bytes of backend data in a blob that protects clearSize bytes.
  size_t (*dataSize)(uint32_t clearSize);
  // Protects clear into data (dataSize(clearSize) bytes). kSuccess, or
  // kInternalError on refusal, with nothing left behind.
  ResultCode (*seal)(const uint8_t* clear, uint32_t clearSize, uint8_t* data);
  // Opens data into clear (clearSize bytes). kSuccess, or kInternalError when
  // the blob is no longer (or was never) openable.
  ResultCode (*open)(const uint8_t* data, uint32_t clearSize, uint8_t* clear);
  // Makes the blob unopenable for good; called once, when it is released.
  void (*discard)(const uint8_t* data, uint32_t clearSize);
};

const ProtectionBackend& KernelKeyringBackend();
const ProtectionBackend& ProcessSealingBackend();

// Whether the kernel keyring works for this process: probed once, at the
// first call. The process keyring is installed while the library loads
// (before the application can start threads, which would not share a
// keyring installed later); a library loaded into a process that already
// runs several threads therefore never uses it.
bool KernelKeyringUsable();

// The backend ProtectPassword uses (decided at the first call).
PasswordBackend ActivePasswordBackend();

// Tests only: makes ProtectPassword use the given backend from now on (or,
// after UseDecidedPasswordBackendForTesting, the decided one again). Blobs
// made before keep opening with their own backend.
void SelectPasswordBackendForTesting(PasswordBackend backend);
void UseDecidedPasswordBackendForTesting();

}  // namespace kivo::platform
