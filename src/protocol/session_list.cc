// The list of live sessions, the identity locks and the holds on them.
#include "protocol/session_list.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/buffer.h"

namespace kivo::protocol {

// The lock of one identity: an application's fingerprint at one target. Lives
// while a record refers to it or a SessionHold pins it; users and the
// registry links are guarded by SessionListLock, the identity fields are fixed
// at creation. The user name is not part of it: a refresh may replace or drop
// a record's user name, but never its fingerprint or target.
struct SessionLock {
  std::mutex mutex;
  SessionLock* next = nullptr;
  size_t users = 0;
  uint8_t fingerprint[kSha1Size] = {};
  bool hasUrl = false;
  std::string url;

  bool Matches(const uint8_t* otherFingerprint, const char* otherUrl) const {
    return std::memcmp(fingerprint, otherFingerprint, kSha1Size) == 0 && SameUrl(hasUrl ? url.c_str() : nullptr, otherUrl);
  }
};

namespace {
// Guarded by SessionListLock.
ApplicationSession* gHead = nullptr;
SessionLock* gLocks = nullptr;

bool IsMemberLocked(const void* handle) {
  for (ApplicationSession* s = gHead; s != nullptr; s = s->Next) {
    if (s == handle) return true;
  }
  return false;
}

// Under SessionListLock: the identity's lock with one more user, created when
// missing (std::bad_alloc when that fails).
SessionLock* UseIdentityLockLocked(const uint8_t* fingerprint, const char* url) {
  SessionLock* lock = gLocks;
  while (lock != nullptr && !lock->Matches(fingerprint, url)) lock = lock->next;
  if (lock == nullptr) {
    auto fresh = std::make_unique<SessionLock>();
    std::memcpy(fresh->fingerprint, fingerprint, kSha1Size);
    fresh->hasUrl = url != nullptr;
    if (url != nullptr) fresh->url = url;
    lock = fresh.release();
    lock->next = gLocks;
    gLocks = lock;
  }
  ++lock->users;
  return lock;
}

// Under SessionListLock: one user fewer; the last one frees the lock, which
// nobody holds then.
void DropLockUserLocked(SessionLock* lock) {
  if (lock == nullptr || --lock->users != 0) return;
  SessionLock** link = &gLocks;
  while (*link != lock) link = &(*link)->next;
  *link = lock->next;
  delete lock;
}

// Under SessionListLock: the member a registration under lock refreshes.
// Every record of this fingerprint and URL shares that lock, whatever user
// name it keeps; the test of the lock only guarantees that no record is ever
// refreshed under a lock other than its own.
ApplicationSession* FindRegisteredLocked(const ApplicationSession& entry, const char16_t* userName,
                                         const SessionLock* lock) {
  for (ApplicationSession* s = gHead; s != nullptr; s = s->Next) {
    if (s->Lock == lock && s->ApplicationId == entry.ApplicationId &&
        std::memcmp(s->ApplicationFingerprint, entry.ApplicationFingerprint, kSha1Size) == 0 &&
        SameUrl(s->TargetUrl, entry.TargetUrl) && SameUser(s->UserName, userName)) {
      return s;
    }
  }
  return nullptr;
}

// Swaps the owned copies of two records.
void SwapCopies(ApplicationSession* a, ApplicationSession* b) {
  std::swap(a->TargetUrl, b->TargetUrl);
  std::swap(a->UserName, b->UserName);
  std::swap(a->ProtectedPassword, b->ProtectedPassword);
  std::swap(a->ProtectedPasswordSize, b->ProtectedPasswordSize);
}

}  // namespace

std::mutex& SessionListLock() {
  static std::mutex lock;
  return lock;
}

bool IsValidSession(const void* handle) {
  if (handle == nullptr) return false;
  std::lock_guard<std::mutex> lock(SessionListLock());
  return IsMemberLocked(handle);
}

bool ReadApplicationId(const void* handle, uint32_t* applicationId) {
  if (handle == nullptr) return false;
  std::lock_guard<std::mutex> lock(SessionListLock());
  if (!IsMemberLocked(handle)) return false;
  *applicationId = static_cast<const ApplicationSession*>(handle)->ApplicationId;
  return true;
}

void RemoveSession(ApplicationSession* session) {
  {
    std::lock_guard<std::mutex> lock(SessionListLock());
    ApplicationSession* previous = nullptr;
    ApplicationSession* s = gHead;
    while (s != nullptr && s != session) {
      previous = s;
      s = s->Next;
    }
    if (s == nullptr) return;
    if (previous == nullptr) {
      gHead = s->Next;
    } else {
      previous->Next = s->Next;
    }
    DropLockUserLocked(s->Lock);
  }
  // Unlinked, the record is the caller's alone: its copies go back through
  // the platform's password protection without the list lock.
  ReleaseSessionCopies(session);
  platform::SecureZero(session, sizeof *session);
  std::free(session);
}

ApplicationSession* EnterRegisteredSession(ApplicationSession* entry, const char16_t* userName, bool takeMaxMessageSize,
                                           const SessionHold& hold, ApplicationSession** fresh) {
  std::lock_guard<std::mutex> lock(SessionListLock());
  ApplicationSession* record = FindRegisteredLocked(*entry, userName, hold.lock());
  if (record == nullptr) {
    // Joins the identity's lock, which the registration holds: the record is
    // complete before another call can take it.
    record = *fresh;
    *fresh = nullptr;
    *record = *entry;
    ApplicationSession taken{};
    SwapCopies(entry, &taken);  // the copies are the record's alone now
    InsertSessionLocked(record, &hold);
    return record;
  }
  // The old copies go to entry, released once the list lock is: the
  // registration holds the session's lock, so no exchange reads them.
  SwapCopies(record, entry);
  record->SequenceNumber = entry->SequenceNumber;
  record->LastRequestTime = entry->LastRequestTime;
  record->Keys = entry->Keys;
  record->ApplicationId = entry->ApplicationId;
  if (takeMaxMessageSize) record->MaxMessageSize = entry->MaxMessageSize;
  record->Options = entry->Options;
  record->IdleTimeout = entry->IdleTimeout;
  record->SecondTimeout = entry->SecondTimeout;
  return record;
}

ApplicationSession* SessionListHeadLocked() { return gHead; }

void InsertSessionLocked(ApplicationSession* session, const SessionHold* hold) {
  if (hold != nullptr && hold->lock() != nullptr) {
    session->Lock = hold->lock();
    ++session->Lock->users;
  } else {
    session->Lock = UseIdentityLockLocked(session->ApplicationFingerprint, session->TargetUrl);
  }
  session->Next = gHead;
  gHead = session;
}

SessionHold::~SessionHold() { Release(); }

void SessionHold::Release() {
  if (lock_ == nullptr) return;
  lock_->mutex.unlock();
  std::lock_guard<std::mutex> list(SessionListLock());
  DropLockUserLocked(lock_);
  lock_ = nullptr;
}

ApplicationSession* SessionHold::Acquire(ApplicationHandle handle) {
  Release();
  if (handle == nullptr) return nullptr;
  auto* session = FromHandle(handle);
  SessionLock* lock = nullptr;
  {
    std::lock_guard<std::mutex> list(SessionListLock());
    if (!IsMemberLocked(session)) return nullptr;
    lock = session->Lock;
    ++lock->users;
  }
  lock->mutex.lock();
  lock_ = lock;
  // The wait may have outlasted the record (another thread unregistered it);
  // its lock is still ours to release.
  bool live = false;
  {
    std::lock_guard<std::mutex> list(SessionListLock());
    live = IsMemberLocked(session) && session->Lock == lock;
  }
  if (!live) {
    Release();
    return nullptr;
  }
  return session;
}

bool SessionHold::AcquireIdentity(const uint8_t* fingerprint, const char* url) {
  Release();
  SessionLock* lock = nullptr;
  try {
    std::lock_guard<std::mutex> list(SessionListLock());
    lock = UseIdentityLockLocked(fingerprint, url);
  } catch (const std::bad_alloc&) {
    return false;
  }
  lock->mutex.lock();
  lock_ = lock;
  return true;
}

}  // namespace kivo::protocol
