// ApplicationSession: everything needed to send authenticated requests on
// behalf of one registered application. The records live in the list of
// protocol/session_list.h, which states who may read and change which field:
// the list lock guards the list links, the Lock field and the fields other
// threads compare under it; every other field belongs to the session's own
// lock (a SessionHold), held across the exchanges. Lock order: a SessionLock,
// then SessionListLock; the list lock is never held across an exchange.
#pragma once

#include <cstdint>

#include "kivolib.h"
#include "protocol/digest.h"

namespace kivo::protocol {

// Largest request any session may send.
constexpr uint32_t kMaxMessageSize = 4160;
constexpr uint32_t kDefaultIdleTimeout = 3600;
constexpr uint32_t kDefaultSecondTimeout = 600;

struct SessionLock;  // defined in session_list.cc

struct ApplicationSession {
  ApplicationSession* Next;
  uint8_t ApplicationFingerprint[kSha1Size];
  uint32_t ApplicationId;
  uint32_t SequenceNumber;  // carried by the next authenticated request
  uint32_t MaxMessageSize;
  SessionKeys Keys;
  uint32_t LastNetworkError;
  uint32_t LastRequestTime;  // seconds since 1970, last request built successfully
  uint32_t IdleTimeout;
  uint32_t SecondTimeout;
  char* TargetUrl;              // owned (malloc); null: the local device
  char16_t* UserName;           // owned (malloc); present only with TargetUrl
  uint8_t* ProtectedPassword;   // owned; released with ReleaseProtectedBuffer
  uint32_t ProtectedPasswordSize;
  uint8_t ProtocolMinor;
  const TransportOptions* Options;  // the caller's record, not owned
  SessionLock* Lock;                // the identity's lock; set by InsertSessionLocked
  ApplicationSession* IndexNext;    // the next member of its bucket of the handle index
};

// The template that carries a registration before a record exists: all zero
// but SequenceNumber 1 and MaxMessageSize 4160.
ApplicationSession MakeTemplateSession();

inline ApplicationSession* FromHandle(ApplicationHandle handle) {
  return reinterpret_cast<ApplicationSession*>(handle);
}
inline ApplicationHandle ToHandle(ApplicationSession* session) { return reinterpret_cast<ApplicationHandle>(session); }

// Whether two optional strings are the same text: both null, or equal byte by
// byte (URLs) or code unit by code unit (user names).
bool SameUrl(const char* a, const char* b);
bool SameUser(const char16_t* a, const char16_t* b);

// Releases a record's owned copies (URL, user name, protected password) and
// clears the fields; a record without copies is left as it is. Used by
// removal, and by a registration for the copies it made or took from a
// refreshed record.
void ReleaseSessionCopies(ApplicationSession* session);

}  // namespace kivo::protocol
