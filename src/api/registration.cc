// Registration: turns an application's identity and a target into a live
// session. Checks the arguments, resolves the target, asks for the protocol
// version, derives the registration keys, runs the authenticated registration
// exchange, installs the session keys (unwrapping them when the device wrapped
// them), enters or refreshes the session, and fetches the timeouts.
#include <cstdlib>
#include <cstring>

#include "api/application_queries.h"
#include "api/boundary.h"
#include "api/target.h"
#include "api/utf8_text.h"
#include "kivolib.h"
#include "platform/aes.h"
#include "platform/buffer.h"
#include "platform/host_identity.h"
#include "platform/library_state.h"
#include "platform/password_protection.h"
#include "platform/settings.h"
#include "base/bytes.h"
#include "protocol/digest.h"
#include "protocol/exchange_shapes.h"
#include "protocol/framing.h"
#include "protocol/session.h"
#include "protocol/session_list.h"
#include "protocol/standard_exchange.h"
#include "protocol/wire_string.h"
#include "transport/dispatcher.h"

namespace kivo::api {

namespace {

using protocol::ApplicationSession;

// The response: the frame, the ApplicationId at the results offset, 20
// bytes the library does not read, the counter block and the two session
// keys (wrapped unless the counter is all zero), then what the frame ends with.
constexpr uint32_t kRegistrationResponseSize = 120;
constexpr size_t kUnreadAfterApplicationId = 20;
constexpr size_t kKeysSize = 2 * protocol::kKeySize;

// Wipes key material of a registration on every path out, and releases the
// copies its record still owns: new ones that no list record took, or a
// refreshed record's old ones.
struct RegistrationSecrets {
  protocol::RegistrationKeys keys{};
  ApplicationSession session = protocol::MakeTemplateSession();
  uint8_t counter[platform::kAesBlockSize] = {};
  uint8_t sessionKeys[kKeysSize] = {};
  ~RegistrationSecrets() {
    protocol::ReleaseSessionCopies(&session);
    platform::SecureZero(&keys, sizeof keys);
    platform::SecureZero(&session, sizeof session);
    platform::SecureZero(counter, sizeof counter);
    platform::SecureZero(sessionKeys, sizeof sessionKeys);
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
  // Header and status (checked by DeviceInfoExchange), then the size alone.
  if (outcome.responseLength != 20) return kGeneralFailure;
  base::ByteReader reader(base::ByteView(outcome.response.get(), outcome.responseLength));
  if (!reader.Skip(16) || !reader.U32(maxMessageSize)) return kGeneralFailure;
  return kSuccess;
}

// The registration exchange (command 0) for the template record in
// secrets, which signs with the initial keys; the request goes out with the
// caller's own credentials. On success the ApplicationId, the counter block
// and the keys as received are in place.
ResultCode RunRegistration(RegistrationSecrets& secrets, const uint8_t* host, const CountedString* id1,
                           const CountedString* id2, const CountedString* id3,
                           const protocol::ClearCredentials& credentials, bool* alternateTarget) {
  ApplicationSession& work = secrets.session;
  protocol::ExchangeSpec exchange;
  exchange.index = protocol::command::kRegisterApplication;
  exchange.withApplicationId = false;
  exchange.credentials = &credentials;
  exchange.alternateTarget = alternateTarget;
  exchange.wipeResponse = true;
  exchange.appendParameters = [&](protocol::MessageBuffer& buffer) {
    for (int i = 0; i < 4; ++i) buffer.AppendU32(1);  // constants whose meaning is the device's
    buffer.Append(secrets.keys.ApplicationFingerprint, protocol::kSha1Size);
    buffer.Append(host, platform::kHostUuidSize);
    for (const CountedString* id : {id1, id2, id3}) protocol::WriteWireString(buffer, id);
  };
  exchange.expectedResponseSize = [](base::ByteView) { return kRegistrationResponseSize; };
  exchange.copyResults = [&](base::ByteView response) {
    base::ByteReader reader(response);
    const bool read = reader.Skip(protocol::kResultsOffset) && reader.U32(&work.ApplicationId) &&
                      reader.Skip(kUnreadAfterApplicationId) && reader.CopyOut(secrets.counter, sizeof secrets.counter) &&
                      reader.CopyOut(secrets.sessionKeys, sizeof secrets.sessionKeys);
    return read ? kSuccess : kGeneralFailure;
  };
  return protocol::RunExchange(&work, exchange);
}

// The session keys the device sent, unwrapped when it wrapped them (a counter
// block that is not all zero) and this road or the crypto setting says so.
// A cipher that cannot start fails the registration (the secrets are wiped
// on the way out) rather than keep wrapped bytes as keys.
ResultCode InstallSessionKeys(RegistrationSecrets& secrets, bool alternateTarget) {
  uint32_t crypto = 0;
  const bool settingUnreadable = platform::ReadCryptoSetting(&crypto) != kSuccess;
  if (!AllZero(secrets.counter, sizeof secrets.counter) && (alternateTarget || settingUnreadable || crypto == 1)) {
    const ResultCode unwrapped = platform::UnwrapSessionKeys(secrets.keys.KeyProtectionKey, secrets.counter,
                                                             secrets.sessionKeys, static_cast<int32_t>(kKeysSize));
    if (unwrapped != kSuccess) return unwrapped;
  }
  std::memcpy(secrets.session.Keys.RequestKey, secrets.sessionKeys, protocol::kKeySize);
  std::memcpy(secrets.session.Keys.ResponseKey, secrets.sessionKeys + protocol::kKeySize, protocol::kKeySize);
  return kSuccess;
}

// What the record keeps beyond the keys: the caller's options, the default
// timeouts and, for a remote target, copies of the URL and (with a password)
// the user name and the protected password; for the local device its
// maximum size, *haveMaxSize telling whether it answered. Only a copy that
// cannot be allocated fails (kInternalError); a password that cannot be
// protected leaves the record without one.
ResultCode PrepareRecord(ApplicationSession* work, const char* url, const char16_t* userName,
                         const char16_t* password, const TransportOptions* options, bool* haveMaxSize) {
  work->Options = options;
  work->IdleTimeout = protocol::kDefaultIdleTimeout;
  work->SecondTimeout = protocol::kDefaultSecondTimeout;
  *haveMaxSize = false;
  if (url == nullptr) {
    uint32_t maxSize = 0;
    *haveMaxSize = QueryMaxMessageSize(userName, password, nullptr, options, &maxSize) == kSuccess;
    if (*haveMaxSize) work->MaxMessageSize = maxSize > protocol::kMaxMessageSize ? protocol::kMaxMessageSize : maxSize;
    return kSuccess;
  }
  work->TargetUrl = CopyOf(url, std::strlen(url));
  if (work->TargetUrl == nullptr) return kInternalError;
  if (userName == nullptr || password == nullptr) return kSuccess;
  work->UserName = CopyOf(userName, Utf16Units(userName));
  if (work->UserName == nullptr) return kInternalError;
  uint32_t size = static_cast<uint32_t>((Utf16Units(password) + 1) * 2);
  uint8_t* blob = nullptr;
  if (platform::ProtectPassword(password, &size, &blob) == kSuccess && blob != nullptr) {
    work->ProtectedPassword = blob;
    work->ProtectedPasswordSize = size;
  }
  return kSuccess;
}

// credentialsWellFormed is false when a UTF-8 caller's user name or password
// did not convert: refused where the credentials are checked.
ResultCode Register(ApplicationHandle* handle, const char16_t* userName, const char16_t* password, const char* url,
                    const uint8_t* hostUuid, const CountedString* id1, const CountedString* id2,
                    const CountedString* id3, const TransportOptions* options, bool credentialsWellFormed) {
  if (url == nullptr) return kNoTarget;
  if (!platform::LibraryInitialized.load()) return kNotInitialized;
  if (handle == nullptr) return kInvalidParameter;
  for (const CountedString* id : {id1, id2, id3}) {
    if (!protocol::ValidateCountedString(id, true, protocol::kIdentityStringLimit)) return kInvalidParameter;
  }
  if (!credentialsWellFormed || !CheckCredentials(userName, password, options)) return kInvalidParameter;
  TargetLocality locality;  // the version query asks about the same URL
  ResultCode result = ResolveTarget(&url, locality);
  if (result != kSuccess) return result;

  RegistrationSecrets secrets;
  ApplicationSession& work = secrets.session;
  *handle = nullptr;

  ApiVersion version{};
  result = QueryApiVersion(&version, userName, password, url, options, true, &locality);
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

  result = protocol::DeriveRegistrationKeys(host, id1, id2, id3, &secrets.keys);
  if (result != kSuccess) return result;
  work.Keys = secrets.keys.InitialKeys;
  std::memcpy(work.ApplicationFingerprint, secrets.keys.ApplicationFingerprint, protocol::kSha1Size);

  // Registrations and operations of this identity run one at a time from
  // here on: the device's answer replaces the keys that a shared session's
  // operations sign with.
  protocol::SessionHold hold;
  if (!hold.AcquireIdentity(work.ApplicationFingerprint, url)) return kInternalError;

  bool alternateTarget = false;
  result = RunRegistration(secrets, host, id1, id2, id3, protocol::ClearCredentials{url, userName, password, options},
                           &alternateTarget);
  if (result != kSuccess) return result;

  // Everything the record will take is prepared before the list lock, which
  // is never held across an exchange or the platform's services: the
  // setting, the key unwrapping, the copies, the password protection and the
  // local device's maximum size. A failed allocation leaves the list as it
  // was.
  result = InstallSessionKeys(secrets, alternateTarget);
  if (result != kSuccess) return result;
  bool haveMaxSize = false;
  result = PrepareRecord(&work, url, userName, password, options, &haveMaxSize);
  if (result != kSuccess) return result;
  auto* fresh = static_cast<ApplicationSession*>(std::calloc(1, sizeof(ApplicationSession)));
  if (fresh == nullptr) return kInternalError;
  ApplicationSession* record = protocol::EnterRegisteredSession(&work, userName, haveMaxSize, hold, &fresh);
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
  return api::Guard([&]() -> ResultCode {
    return api::Register(handle, userName, password, url, hostUuid, id1, id2, id3, options, true);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_RegisterApplicationUtf8(ApplicationHandle* handle, const char* userName,
                                                                const char* password, const char* url,
                                                                const uint8_t* hostUuid, const char* id1,
                                                                const char* id2, const char* id3,
                                                                const TransportOptions* options) {
  return api::Guard([&]() -> ResultCode {
    const api::Utf8Input user(userName);
    const api::Utf8Input secret(password);
    const api::Utf8Input first(id1);
    const api::Utf8Input second(id2);
    const api::Utf8Input third(id3);
    return api::Register(handle, user.Terminated(), secret.Terminated(), url, hostUuid, first.Counted(),
                         second.Counted(), third.Counted(), options, user.WellFormed() && secret.WellFormed());
  });
}
