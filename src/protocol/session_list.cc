// The list of live sessions, the identity locks and the holds on them.
#include "protocol/session_list.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>

#include "platform/buffer.h"

namespace kivo::protocol {

// The lock of one identity: an application's fingerprint at one target. Lives
// while a record refers to it or a SessionHold pins it; the registry links
// are guarded by SessionListLock, the identity fields are fixed at creation.
// The user name is not part of it: a refresh may replace or drop a record's
// user name, but never its fingerprint or target. On lines of its own: the
// mutex and counts change on every call of the identity's thread, and a
// neighbouring allocation in use by another thread must not share them.
struct alignas(64) SessionLock {
  std::mutex mutex;
  SessionLock* next = nullptr;
  // Records and holds that use the lock. Raised under SessionListLock, or
  // under a bucket's lock while a member refers to the lock (which keeps it
  // at one at least); lowered to zero, which frees the lock, only under
  // SessionListLock (DropLockUserLocked), and anywhere else only from above
  // one (DropLockUser).
  std::atomic<size_t> users{0};
  // Records of the identity removed so far, counted with the record's
  // bucket locked for writing and this mutex held: a hold that finds it
  // unchanged once it has the mutex knows its record is still a member.
  std::atomic<uint64_t> removals{0};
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

// One bucket of the handle index: the members whose address hashes to it,
// chained through IndexNext. On a line of its own, so that threads checking
// different sessions do not share one.
struct alignas(64) IndexBucket {
  std::shared_mutex lock;
  ApplicationSession* head = nullptr;
};

constexpr unsigned kIndexBits = 6;

// Never destroyed, like the list lock: a thread racing with shut-down never
// meets a destroyed bucket lock.
IndexBucket& BucketOf(const void* handle) {
  static IndexBucket* const buckets = new IndexBucket[size_t{1} << kIndexBits];
  // Records come from malloc, so the low bits say little: a multiplicative
  // hash spreads the high ones.
  const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) * 0x9E3779B97F4A7C15ull;
  return buckets[mixed >> (64 - kIndexBits)];
}

// Under the bucket's lock (either way) or SessionListLock.
bool InBucket(const IndexBucket& bucket, const void* handle) {
  for (const ApplicationSession* s = bucket.head; s != nullptr; s = s->IndexNext) {
    if (s == handle) return true;
  }
  return false;
}

// Under SessionListLock, which every change of the index holds too.
bool IsMemberLocked(const void* handle) { return InBucket(BucketOf(handle), handle); }

// Under SessionListLock.
void EnterIndexLocked(ApplicationSession* session) {
  IndexBucket& bucket = BucketOf(session);
  std::unique_lock<std::shared_mutex> write(bucket.lock);
  session->IndexNext = bucket.head;
  bucket.head = session;
}

// Under SessionListLock, for a member: from now on no check finds it, and a
// hold waiting for its lock sees the removal.
void LeaveIndexLocked(ApplicationSession* session) {
  IndexBucket& bucket = BucketOf(session);
  std::unique_lock<std::shared_mutex> write(bucket.lock);
  ApplicationSession** link = &bucket.head;
  while (*link != nullptr && *link != session) link = &(*link)->IndexNext;
  if (*link != nullptr) *link = session->IndexNext;
  session->IndexNext = nullptr;
  session->Lock->removals.fetch_add(1);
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
  lock->users.fetch_add(1);
  return lock;
}

// Under SessionListLock: one user fewer; the last one frees the lock, which
// nobody holds then.
void DropLockUserLocked(SessionLock* lock) {
  if (lock == nullptr || lock->users.fetch_sub(1) != 1) return;
  SessionLock** link = &gLocks;
  while (*link != lock) link = &(*link)->next;
  *link = lock->next;
  delete lock;
}

// Without SessionListLock: one user fewer. While others remain the lock
// outlives this, so a plain decrement does; the last user takes the list
// lock to free it.
void DropLockUser(SessionLock* lock) {
  size_t users = lock->users.load();
  while (users > 1) {
    if (lock->users.compare_exchange_weak(users, users - 1)) return;
  }
  std::lock_guard<std::mutex> list(SessionListLock());
  DropLockUserLocked(lock);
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
  IndexBucket& bucket = BucketOf(handle);
  std::shared_lock<std::shared_mutex> read(bucket.lock);
  return InBucket(bucket, handle);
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
    LeaveIndexLocked(s);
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

size_t SessionLockUsersForTesting(const void* handle) {
  std::lock_guard<std::mutex> list(SessionListLock());
  return IsMemberLocked(handle) ? static_cast<const ApplicationSession*>(handle)->Lock->users.load() : 0;
}

void InsertSessionLocked(ApplicationSession* session, const SessionHold* hold) {
  if (hold != nullptr && hold->lock() != nullptr) {
    session->Lock = hold->lock();
    session->Lock->users.fetch_add(1);
  } else {
    session->Lock = UseIdentityLockLocked(session->ApplicationFingerprint, session->TargetUrl);
  }
  session->Next = gHead;
  gHead = session;
  EnterIndexLocked(session);
}

SessionHold::~SessionHold() { Release(); }

void SessionHold::Release() {
  if (lock_ == nullptr) return;
  SessionLock* lock = lock_;
  lock_ = nullptr;
  lock->mutex.unlock();
  DropLockUser(lock);
}

ApplicationSession* SessionHold::Acquire(ApplicationHandle handle) {
  Release();
  if (handle == nullptr) return nullptr;
  auto* session = FromHandle(handle);
  IndexBucket& bucket = BucketOf(session);
  SessionLock* lock = nullptr;
  uint64_t removals = 0;
  {
    std::shared_lock<std::shared_mutex> read(bucket.lock);
    if (!InBucket(bucket, session)) return nullptr;
    // A member keeps its lock alive while its bucket is read.
    lock = session->Lock;
    lock->users.fetch_add(1);
    removals = lock->removals.load();
  }
  lock->mutex.lock();
  lock_ = lock;
  // The wait may have outlasted the record (another thread unregistered it);
  // its lock is still ours to release. Removals hold this mutex, so an
  // unchanged count proves the record still a member; after some removal
  // of the identity the index tells.
  if (lock->removals.load() == removals) return session;
  bool live = false;
  {
    std::shared_lock<std::shared_mutex> read(bucket.lock);
    live = InBucket(bucket, session) && session->Lock == lock;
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
