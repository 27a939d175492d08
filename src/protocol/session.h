// ApplicationSession: everything needed to send authenticated requests on
// behalf of one registered application, and SessionList, the process-wide
// list of live sessions (newest first).
//
// Lock rules: SessionListLock guards Next and the list head, every traversal
// and change of the list, the Lock field and the fields that other threads
// compare or read under it (ApplicationFingerprint, ApplicationId, TargetUrl,
// UserName). It is never held across an exchange.
//
// Every other field belongs to the session's own lock, a SessionLock that all
// records of one identity (fingerprint and URL) share: operations
// and registrations of that identity hold it across their exchanges, one at a
// time, so that each request is signed with the keys and sequence number the
// device expects and no copy is released while in use. A registration takes
// it before its record even exists, which is why it belongs to the identity
// rather than to one record. The user name is left out of the identity
// because a refresh may drop it (registering again without a password): a
// record keeps one lock from insertion to removal, and every record that a
// registration might refresh must share the lock the registration holds.
// Lock order: a SessionLock, then SessionListLock.
//
// A handle is the address of a record and is accepted only while that address
// is a list member; nothing reads through a handle before that test.
#pragma once

#include <cstdint>

#include "kivolib.h"
#include "platform/trace.h"
#include "protocol/digest.h"

namespace kivo::protocol {

// Largest request any session may send.
constexpr uint32_t kMaxMessageSize = 4160;
constexpr uint32_t kDefaultIdleTimeout = 3600;
constexpr uint32_t kDefaultSecondTimeout = 600;

struct SessionLock;  // defined in session.cc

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

// Under SessionListLock: a live session's ApplicationId (false, nothing
// written, for a handle that is not a member). Waits for no exchange.
bool ReadApplicationId(const void* handle, uint32_t* applicationId);

// Whether two optional strings are the same text: both null, or equal byte by
// byte (URLs) or code unit by code unit (user names).
bool SameUrl(const char* a, const char* b);
bool SameUser(const char16_t* a, const char16_t* b);

// One call's hold on a SessionLock: while it lives the lock is held, and the
// lock itself outlives any removal of the records that share it. Trace
// records of the exchanges made meanwhile reach the hook after the lock is
// released.
class SessionHold {
 public:
  SessionHold() = default;
  ~SessionHold();
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;

  // For an operation: waits for the session's lock and returns the record,
  // or null when the handle is not a live session (before or after the wait).
  ApplicationSession* Acquire(ApplicationHandle handle);

  // For a registration: the lock of the identity (creating it when no record
  // or registration has it yet). False when memory ran out.
  bool AcquireIdentity(const uint8_t* fingerprint, const char* url);

  SessionLock* lock() const { return lock_; }

 private:
  void Release();
  platform::TraceDeferral deferral_;  // first member: it ends after the lock
  SessionLock* lock_ = nullptr;
};

// Under SessionListLock: unlinks the record if it is a member, releases its
// owned copies, zeroes the whole record (keys included) and frees it. A
// record that is not a member is left alone. The caller holds the session's
// lock (a SessionHold), or no other thread can reach the record.
void RemoveSession(ApplicationSession* session);

// Releases a record's owned copies (URL, user name, protected password) and
// clears the fields. Used by removal, and by a registration for the copies it
// made or took from a refreshed record.
void ReleaseSessionCopies(ApplicationSession* session);

// The following require SessionListLock to be held by the caller.
ApplicationSession* SessionListHeadLocked();
// At the head. The record joins the lock that hold holds (a registration),
// or without a hold its identity's lock, which is created when none exists;
// the latter serves records made outside a registration (test and fuzz
// harnesses) and throws std::bad_alloc when memory runs out, leaving the list
// and the record unchanged.
void InsertSessionLocked(ApplicationSession* session, const SessionHold* hold = nullptr);

}  // namespace kivo::protocol
