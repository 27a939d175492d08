// Registration: turns an application's identity and a target into a live
// session. Checks the arguments, resolves the target, asks for the protocol
// version, derives the registration keys, runs the authenticated registration
// exchange, installs the session keys (unwrapping them when the device wrapped
// them), enters or refreshes the session, and fetches the timeouts.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "api/application_queries.h"
#include "api/boundary.h"
#include "api/target.h"
#include "kivolib.h"
#include "platform/aes.h"
#include "platform/buffer.h"
#include "platform/host_identity.h"
#include "platform/library_state.h"
#include "platform/password_protection.h"
#include "platform/settings.h"
#include "base/bytes.h"
#include "protocol/digest.h"
#include "protocol/framing.h"
#include "protocol/session.h"
#include "protocol/wire_string.h"
#include "transport/dispatcher.h"

namespace kivo::api {

namespace {

using protocol::ApplicationSession;

constexpr uint32_t kRegistrationResponseSize = 120;
constexpr size_t kApplicationIdOffset = 28;
constexpr size_t kCounterOffset = 52;
constexpr size_t kKeysOffset = 68;
constexpr size_t kKeysSize = 2 * protocol::kKeySize;

// Wipes key material of a registration on every path out.
struct RegistrationSecrets {
  protocol::RegistrationKeys keys{};
  ApplicationSession session = protocol::MakeTemplateSession();
  ~RegistrationSecrets() {
    platform::SecureZero(&keys, sizeof keys);
    platform::SecureZero(&session, sizeof session);
  }
};

size_t Utf16Units(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

template <typename T>
T* CopyOf(const T* s, size_t units) {
  auto* copy = static_cast<T*>(std::malloc((units + 1) * sizeof(T)));
  if (copy != nullptr) std::memcpy(copy, s, (units + 1) * sizeof(T));
  return copy;
}

bool AllZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// The copies a record owns (URL, user name, protected password): new ones
// until a record takes them, or a refreshed record's old ones; whatever is
// still held is released on the way out.
struct SessionCopies {
  char* url = nullptr;
  char16_t* user = nullptr;
  uint8_t* password = nullptr;
  uint32_t passwordSize = 0;

  SessionCopies() = default;
  SessionCopies(const SessionCopies&) = delete;
  SessionCopies& operator=(const SessionCopies&) = delete;
  ~SessionCopies() {
    ApplicationSession held = protocol::MakeTemplateSession();
    GiveTo(&held);
    protocol::ReleaseSessionCopies(&held);
  }
  // Moves the record's copies here.
  void TakeFrom(ApplicationSession* record) {
    std::swap(url, record->TargetUrl);
    std::swap(user, record->UserName);
    std::swap(password, record->ProtectedPassword);
    std::swap(passwordSize, record->ProtectedPasswordSize);
  }
  // Moves these copies into a record that holds none.
  void GiveTo(ApplicationSession* record) { TakeFrom(record); }
};

// The local device's largest request (command 30).
ResultCode QueryMaxMessageSize(const char16_t* userName, const char16_t* password, const char* url,
                               const TransportOptions* options, uint32_t* maxMessageSize) {
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  if (maxMessageSize == nullptr) return kInvalidParameter;
  if (url != nullptr && !HasExplicitPort(url)) return kInvalidParameter;
  const protocol::CommandEntry& entry = protocol::CommandTable[protocol::command::kGetMaxMessageSize];
  transport::TransactionOutcome outcome;
  ResultCode result = DeviceInfoExchange(entry.RequestCode, entry.ResponseCode,
                                         transport::RequestFor(url, userName, password, options, nullptr, 0), &outcome);
  if (result != kSuccess) return result;
  if (outcome.responseLength != 20) return kGeneralFailure;
  *maxMessageSize = base::LoadU32(outcome.response.get() + 16);
  return kSuccess;
}

ResultCode Register(ApplicationHandle* handle, const char16_t* userName, const char16_t* password, const char* url,
                    const uint8_t* hostUuid, const CountedString* id1, const CountedString* id2,
                    const CountedString* id3, const TransportOptions* options) {
  if (url == nullptr) return kNoTarget;
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  if (handle == nullptr) return kInvalidParameter;
  for (const CountedString* id : {id1, id2, id3}) {
    if (!protocol::ValidateCountedString(id, true, protocol::kIdentityStringLimit)) return kInvalidParameter;
  }
  if (!CheckCredentials(userName, password, options)) return kInvalidParameter;
  ResultCode result = ResolveTarget(&url);
  if (result != kSuccess) return result;

  const uint32_t expectedSize = 90 + protocol::Utf8Length(id1) + protocol::Utf8Length(id2) + protocol::Utf8Length(id3);
  protocol::MessageBuffer buffer(protocol::kMaxMessageSize);
  RegistrationSecrets secrets;
  ApplicationSession& work = secrets.session;
  *handle = nullptr;

  ApiVersion version{};
  result = QueryApiVersion(&version, userName, password, url, options);
  if (result != kSuccess) return result;
  if (version.Major != 1) return kUnsupportedApiVersion;
  work.ProtocolMinor =
      version.Minor < protocol::kDefaultProtocolMinor ? version.Minor : protocol::kDefaultProtocolMinor;

  uint8_t host[platform::kHostUuidSize];
  if (hostUuid != nullptr) {
    std::memcpy(host, hostUuid, sizeof host);
  } else {
    result = platform::GetHostUuid(host);
    if (result != kSuccess) return result;
  }

  if (!protocol::DeriveRegistrationKeys(host, id1, id2, id3, &secrets.keys)) return kInternalError;
  work.Keys = secrets.keys.InitialKeys;
  std::memcpy(work.ApplicationFingerprint, secrets.keys.ApplicationFingerprint, protocol::kSha1Size);

  // Registrations and operations of this identity run one at a time from
  // here on: the device's answer replaces the keys that a shared session's
  // operations sign with.
  protocol::SessionHold hold;
  if (!hold.AcquireIdentity(work.ApplicationFingerprint, url)) return kInternalError;

  buffer.AppendZeros(protocol::kRequestPrefixSize);
  for (int i = 0; i < 4; ++i) buffer.AppendU32(1);  // constants whose meaning is the device's
  buffer.Append(secrets.keys.ApplicationFingerprint, protocol::kSha1Size);
  buffer.Append(host, sizeof host);
  for (const CountedString* id : {id1, id2, id3}) protocol::WriteWireString(buffer, id);

  result = protocol::BuildRequest(&work, protocol::command::kRegisterApplication, expectedSize, buffer);
  if (result != kSuccess) return result;

  const transport::TransactionRequest in =
      transport::RequestFor(url, userName, password, options, buffer.data(), buffer.size());
  transport::TransactionOutcome outcome;
  result = transport::ExecuteTransaction(in, &outcome, &work.LastNetworkError);
  if (!outcome.response || result != kSuccess) return result;
  uint8_t* response = outcome.response.get();
  result = protocol::CheckResponse(&work, protocol::command::kRegisterApplication, kRegistrationResponseSize, response,
                                   outcome.responseLength);
  if (result != kSuccess) return result;

  // Everything the record will take is prepared before the list lock, which
  // is never held across an exchange or the platform's services: the
  // setting, the key unwrapping, the copies, the password protection and the
  // local device's maximum size.
  const uint32_t applicationId = base::LoadU32(response + kApplicationIdOffset);
  uint32_t crypto = 0;
  const bool settingUnreadable = platform::ReadCryptoSetting(&crypto) != kSuccess;
  uint8_t* counter = response + kCounterOffset;
  uint8_t* keys = response + kKeysOffset;
  ResultCode unwrapped = kSuccess;
  if (!AllZero(counter, platform::kAesBlockSize) && (outcome.alternateTarget || settingUnreadable || crypto == 1)) {
    unwrapped =
        platform::UnwrapSessionKeys(secrets.keys.KeyProtectionKey, counter, keys, static_cast<int32_t>(kKeysSize));
  }
  std::memcpy(work.Keys.RequestKey, keys, protocol::kKeySize);
  std::memcpy(work.Keys.ResponseKey, keys + protocol::kKeySize, protocol::kKeySize);
  platform::SecureZero(keys, kKeysSize);
  if (unwrapped != kSuccess) return unwrapped;

  // Copies the record will own, made before anything changes so that a
  // failed allocation leaves the list as it was.
  SessionCopies copies;
  SessionCopies stale;
  const bool remote = url != nullptr;
  const bool withCredentials = remote && userName != nullptr && password != nullptr;
  bool haveMaxSize = false;
  uint32_t maxSize = 0;
  if (remote) {
    copies.url = CopyOf(url, std::strlen(url));
    if (copies.url == nullptr) return kInternalError;
    if (withCredentials) {
      copies.user = CopyOf(userName, Utf16Units(userName));
      if (copies.user == nullptr) return kInternalError;
      uint32_t size = static_cast<uint32_t>((Utf16Units(password) + 1) * 2);
      uint8_t* blob = nullptr;
      if (platform::ProtectPassword(password, &size, &blob) == kSuccess && blob != nullptr) {
        copies.password = blob;
        copies.passwordSize = size;
      }
    }
  } else {
    haveMaxSize = QueryMaxMessageSize(userName, password, nullptr, options, &maxSize) == kSuccess;
  }
  auto* fresh = static_cast<ApplicationSession*>(std::calloc(1, sizeof(ApplicationSession)));
  if (fresh == nullptr) return kInternalError;

  ApplicationSession* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(platform::SessionListLock());
    // Every record of this fingerprint and URL shares the lock held here,
    // whatever user name it keeps; the test of the lock only guarantees that
    // no record is ever refreshed under a lock other than its own.
    for (ApplicationSession* s = protocol::SessionListHeadLocked(); s != nullptr; s = s->Next) {
      if (s->Lock == hold.lock() && s->ApplicationId == applicationId &&
          std::memcmp(s->ApplicationFingerprint, work.ApplicationFingerprint, protocol::kSha1Size) == 0 &&
          protocol::SameUrl(s->TargetUrl, url) && protocol::SameUser(s->UserName, userName)) {
        record = s;
        break;
      }
    }
    if (record == nullptr) {
      // Joins the identity's lock, which this registration holds: the
      // record is complete before another call can take it.
      *fresh = work;
      protocol::InsertSessionLocked(fresh, &hold);
      record = fresh;
      fresh = nullptr;
    } else {
      // The old copies go once the list lock is released; this
      // registration holds the session's lock, so no exchange reads them.
      stale.TakeFrom(record);
    }
    record->SequenceNumber = work.SequenceNumber;
    record->LastRequestTime = work.LastRequestTime;
    record->Keys = work.Keys;
    std::memcpy(record->ApplicationFingerprint, work.ApplicationFingerprint, protocol::kSha1Size);
    record->ApplicationId = applicationId;
    if (remote) {
      copies.GiveTo(record);
    } else if (haveMaxSize) {
      record->MaxMessageSize = maxSize > protocol::kMaxMessageSize ? protocol::kMaxMessageSize : maxSize;
    }
    record->Options = options;
    record->IdleTimeout = protocol::kDefaultIdleTimeout;
    record->SecondTimeout = protocol::kDefaultSecondTimeout;
  }
  std::free(fresh);

  // The device's idle timeout replaces the default; a failure keeps it.
  (void)QueryTimeoutValues(record, &record->IdleTimeout, &record->SecondTimeout);
  *handle = protocol::ToHandle(record);
  return kSuccess;
}

}  // namespace
}  // namespace kivo::api

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_RegisterApplicationEx(ApplicationHandle* handle, const KIVOLIB_CHAR16* userName,
                                                              const KIVOLIB_CHAR16* password, const char* url,
                                                              const uint8_t* hostUuid, const CountedString* id1,
                                                              const CountedString* id2, const CountedString* id3,
                                                              const TransportOptions* options) {
  return api::Guard(
      [&]() -> ResultCode { return api::Register(handle, userName, password, url, hostUuid, id1, id2, id3, options); });
}
