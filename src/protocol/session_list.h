// SessionList: the process-wide list of live sessions (newest first), the
// lock that guards it, and the identity locks that the records share.
//
// Lock rules: SessionListLock guards Next and the list head, every traversal
// and change of the list, each record's Lock field and the fields that other
// threads compare or read under it (ApplicationFingerprint, ApplicationId,
// TargetUrl, UserName), and the registry of identity locks. It is never held
// across an exchange, the platform's services or a call into the application.
//
// Every other field of a record belongs to the session's own lock, a
// SessionLock that all records of one identity (fingerprint and URL) share:
// operations and registrations of that identity hold it across their
// exchanges, one at a time, so that each request is signed with the keys and
// sequence number the device expects and no copy is released while in use. A
// registration takes it before its record even exists, which is why it
// belongs to the identity rather than to one record. The user name is left
// out of the identity because a refresh may drop it (registering again
// without a password): a record keeps one lock from insertion to removal, and
// every record that a registration might refresh must share the lock the
// registration holds.
// Lock order: a SessionLock, then SessionListLock.
//
// A handle is the address of a record and is accepted only while that address
// is a list member; nothing reads through a handle before that test. The
// test asks the handle index: every member is also in one bucket of it,
// chosen by its address, and each bucket has a reader/writer lock of its own.
// Members enter and leave the index only with SessionListLock held and their
// bucket's lock taken for writing, so the holder of either lock sees the
// membership as it is; an operation takes only its bucket's lock, for
// reading, and so neither walks the whole list nor waits for another
// session's check.
// Lock order: a SessionLock, then SessionListLock, then a bucket's lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "kivolib.h"
#include "platform/trace.h"
#include "protocol/session.h"

namespace kivo::protocol {

// Guards the list as described above. A static object that lives as long as
// the process, so a thread that races with shut-down never meets a destroyed
// mutex.
std::mutex& SessionListLock();

// Whether a list member has exactly this address (takes its bucket's lock).
bool IsValidSession(const void* handle);

// Under SessionListLock: a live session's ApplicationId (false, nothing
// written, for a handle that is not a member). Waits for no exchange.
bool ReadApplicationId(const void* handle, uint32_t* applicationId);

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

// Takes SessionListLock: unlinks the record if it is a member, releases its
// owned copies, zeroes the whole record (keys included) and frees it. A
// record that is not a member is left alone. The caller holds the session's
// lock (a SessionHold), or no other thread can reach the record.
void RemoveSession(ApplicationSession* session);

// Takes SessionListLock: enters a registration's record into the list. The
// member that shares the lock hold holds and has entry's ApplicationId,
// fingerprint and URL and the user name the registration was called with
// (which entry keeps only together with a password) is refreshed; without one, *fresh (zeroed
// memory from calloc) becomes a copy of entry, joins hold's lock and is
// inserted, and *fresh is set to null. A refresh takes entry's sequence
// number, last request time, keys, ApplicationId, options and timeouts, and
// its MaxMessageSize only when takeMaxMessageSize; it keeps the record's
// ProtocolMinor. Either way the record ends up owning entry's copies (URL,
// user name, protected password), and entry holds what the caller must
// release once the call returned: a refreshed record's old copies, or none.
// Returns the record, which the caller may use while it holds hold.
ApplicationSession* EnterRegisteredSession(ApplicationSession* entry, const char16_t* userName, bool takeMaxMessageSize,
                                           const SessionHold& hold, ApplicationSession** fresh);

// Tests only: how many records and holds use the lock of a live session
// (0 for a handle that is not one); takes SessionListLock.
size_t SessionLockUsersForTesting(const void* handle);

// The following require SessionListLock to be held by the caller.
ApplicationSession* SessionListHeadLocked();
// At the head. The record joins the lock that hold holds (a registration),
// or without a hold its identity's lock, which is created when none exists;
// the latter serves records made outside a registration (test and fuzz
// harnesses) and throws std::bad_alloc when memory runs out, leaving the list
// and the record unchanged.
void InsertSessionLocked(ApplicationSession* session, const SessionHold* hold = nullptr);

}  // namespace kivo::protocol
