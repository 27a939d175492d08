#include "protocol/session.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/buffer.h"
#include "platform/library_state.h"
#include "platform/password_protection.h"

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

}  // namespace

bool SameUser(const char16_t* a, const char16_t* b) {
  if (a == nullptr || b == nullptr) return a == b;
  size_t i = 0;
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  return a[i] == b[i];
}

bool SameUrl(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

ApplicationSession MakeTemplateSession() {
  ApplicationSession s;
  std::memset(&s, 0, sizeof s);
  s.SequenceNumber = 1;
  s.MaxMessageSize = kMaxMessageSize;
  return s;
}

bool IsValidSession(const void* handle) {
  if (handle == nullptr) return false;
  std::lock_guard<std::mutex> lock(platform::SessionListLock());
  return IsMemberLocked(handle);
}

bool ReadApplicationId(const void* handle, uint32_t* applicationId) {
  if (handle == nullptr) return false;
  std::lock_guard<std::mutex> lock(platform::SessionListLock());
  if (!IsMemberLocked(handle)) return false;
  *applicationId = static_cast<const ApplicationSession*>(handle)->ApplicationId;
  return true;
}

void ReleaseSessionCopies(ApplicationSession* session) {
  std::free(session->TargetUrl);
  session->TargetUrl = nullptr;
  std::free(session->UserName);
  session->UserName = nullptr;
  platform::ReleaseProtectedBuffer(session->ProtectedPassword);
  session->ProtectedPassword = nullptr;
  session->ProtectedPasswordSize = 0;
}

void RemoveSession(ApplicationSession* session) {
  std::lock_guard<std::mutex> lock(platform::SessionListLock());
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
  ReleaseSessionCopies(s);
  platform::SecureZero(s, sizeof *s);
  std::free(s);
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
  std::lock_guard<std::mutex> list(platform::SessionListLock());
  DropLockUserLocked(lock_);
  lock_ = nullptr;
}

ApplicationSession* SessionHold::Acquire(ApplicationHandle handle) {
  Release();
  if (handle == nullptr) return nullptr;
  auto* session = FromHandle(handle);
  SessionLock* lock = nullptr;
  {
    std::lock_guard<std::mutex> list(platform::SessionListLock());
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
    std::lock_guard<std::mutex> list(platform::SessionListLock());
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
    std::lock_guard<std::mutex> list(platform::SessionListLock());
    lock = UseIdentityLockLocked(fingerprint, url);
  } catch (const std::bad_alloc&) {
    return false;
  }
  lock->mutex.lock();
  lock_ = lock;
  return true;
}

}  // namespace kivo::protocol
