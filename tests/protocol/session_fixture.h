// A session record built by hand, with known keys, for tests that exercise
// the framing without a registration.
#pragma once

#include <cstring>

#include "platform/clock.h"
#include "protocol/session.h"

namespace kivo::testing {

inline protocol::ApplicationSession MakeSession(uint8_t requestKeyByte = 0x11, uint8_t responseKeyByte = 0x22) {
  protocol::ApplicationSession s = protocol::MakeTemplateSession();
  std::memset(s.Keys.RequestKey, requestKeyByte, sizeof s.Keys.RequestKey);
  std::memset(s.Keys.ResponseKey, responseKeyByte, sizeof s.Keys.ResponseKey);
  s.ApplicationId = 0x1234;
  s.SequenceNumber = 2;
  s.ProtocolMinor = 3;
  s.IdleTimeout = protocol::kDefaultIdleTimeout;
  s.SecondTimeout = protocol::kDefaultSecondTimeout;
  s.LastRequestTime = platform::NowSeconds();
  return s;
}

}  // namespace kivo::testing
