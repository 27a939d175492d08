#include "protocol/session.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/buffer.h"
#include "platform/library_state.h"
#include "platform/password_protection.h"

namespace kivo::protocol {

namespace {
// Guarded by SessionListLock.
ApplicationSession* gHead = nullptr;
}  // namespace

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
  for (ApplicationSession* s = gHead; s != nullptr; s = s->Next) {
    if (s == handle) return true;
  }
  return false;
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
  ReleaseSessionCopies(s);
  platform::SecureZero(s, sizeof *s);
  std::free(s);
}

ApplicationSession* SessionListHeadLocked() { return gHead; }

void InsertSessionLocked(ApplicationSession* session) {
  session->Next = gHead;
  gHead = session;
}

}  // namespace kivo::protocol
