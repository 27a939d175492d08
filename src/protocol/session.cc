// The session record and what needs no list: comparisons, the template,
// releasing the copies a record owns.
#include "protocol/session.h"

#include <cstdlib>
#include <cstring>

#include "platform/password_protection.h"

namespace kivo::protocol {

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

void ReleaseSessionCopies(ApplicationSession* session) {
  std::free(session->TargetUrl);
  session->TargetUrl = nullptr;
  std::free(session->UserName);
  session->UserName = nullptr;
  platform::ReleaseProtectedBuffer(session->ProtectedPassword);
  session->ProtectedPassword = nullptr;
  session->ProtectedPasswordSize = 0;
}

}  // namespace kivo::protocol
