// ApplicationSession: everything needed to send authenticated requests on
// behalf of one registered application, and SessionList, the process-wide
// list of live sessions (newest first).
//
// Lock rules: SessionListLock guards Next and the list head, and every
// traversal and change of the list. The other fields are read and written by
// the session's exchanges without a lock, so one handle carries one exchange
// at a time (the caller's promise). A handle is the address of a record and is
// accepted only while that address is a list member; nothing reads through a
// handle before that test.
#pragma once

#include <cstdint>

#include "kivolib.h"
#include "protocol/digest.h"

namespace kivo::protocol {

// Largest request any session may send.
constexpr uint32_t kMaxMessageSize = 4160;
constexpr uint32_t kDefaultIdleTimeout = 3600;
constexpr uint32_t kDefaultSecondTimeout = 600;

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
};

// The template that carries a registration before a record exists: all zero
// but SequenceNumber 1 and MaxMessageSize 4160.
ApplicationSession MakeTemplateSession();

inline ApplicationSession* FromHandle(ApplicationHandle handle) {
  return reinterpret_cast<ApplicationSession*>(handle);
}
inline ApplicationHandle ToHandle(ApplicationSession* session) { return reinterpret_cast<ApplicationHandle>(session); }

// Under SessionListLock: whether a list member has exactly this address.
bool IsValidSession(const void* handle);

// Under SessionListLock: unlinks the record if it is a member, releases its
// owned copies, zeroes the whole record (keys included) and frees it. A
// record that is not a member is left alone.
void RemoveSession(ApplicationSession* session);

// Releases a record's owned copies (URL, user name, protected password) and
// clears the fields. Used by removal and by a registration's refresh.
void ReleaseSessionCopies(ApplicationSession* session);

// The following require SessionListLock to be held by the caller.
ApplicationSession* SessionListHeadLocked();
void InsertSessionLocked(ApplicationSession* session);  // at the head

}  // namespace kivo::protocol
