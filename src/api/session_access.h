// The C boundary's session checks, the start every operation on a handle
// shares: library started (kNotInitialized), handle is a live session
// (kInvalidParameter) whose lock is taken, the operation's own argument
// checks (kInvalidParameter); only then does anything read through the
// handle. The exchanges themselves are the protocol layer's business.
#pragma once

#include <utility>

#include "kivolib.h"
#include "platform/result.h"
#include "protocol/session.h"
#include "protocol/session_list.h"

namespace kivo::api {

// kNotInitialized while the library is not started, kInvalidParameter for a
// handle that is not a live session, else kSuccess with *session set and the
// session's lock held by hold until hold ends.
ResultCode LookUpSession(ApplicationHandle handle, protocol::SessionHold* hold, protocol::ApplicationSession** session);

// The same answers without taking the lock, for an operation that takes it
// for each of its exchanges (the block transfers).
ResultCode CheckSession(ApplicationHandle handle);

// The library and handle checks, then checks() (false: kInvalidParameter),
// then body(session), the session's lock held throughout: calls on one
// handle, and registrations of its identity, run one at a time. Nothing is
// read through the handle before it is known live.
template <typename Checks, typename Body>
ResultCode WithSession(ApplicationHandle handle, Checks&& checks, Body&& body) {
  protocol::SessionHold hold;
  protocol::ApplicationSession* session = nullptr;
  const ResultCode result = LookUpSession(handle, &hold, &session);
  if (result != kSuccess) return result;
  if (!checks()) return kInvalidParameter;
  return body(session);
}

// WithSession for an operation without argument checks of its own.
template <typename Body>
ResultCode WithSession(ApplicationHandle handle, Body&& body) {
  return WithSession(
      handle, [] { return true; }, std::forward<Body>(body));
}

// A caller's record name that the device may write into: a missing Buffer is
// allowed only together with Length 0.
inline bool IsUsableNameRecord(const CountedString& name) { return name.Buffer != nullptr || name.Length == 0; }

}  // namespace kivo::api
