// What the fuzz targets that drive the library share: a private directory
// for every file and socket the library may look at (settings, product
// UUID, provider sockets, certificate store), so that a fuzz run never
// touches the machine's own; the library started once per process; and a
// session record inserted into the session list by hand, with known keys,
// as the library's own tests do it.
#pragma once

#include <cstdint>
#include <string>

#include "kivolib.h"
#include "protocol/session.h"
#include "protocol/session_list.h"

namespace kivo::fuzz {

// The process's private directory (created on first use, removed at exit).
const std::string& PrivateDirectory();

// Points the library's environment variables into PrivateDirectory(),
// starts the library and prepares the calling thread for transport use.
// Idempotent.
void StartLibrary();

// Removes every record from the session list.
void RemoveAllSessions();

// Number of records in the session list.
size_t SessionCount();

// A live session made by hand: ApplicationId 0x1234, request key bytes
// 0x11, response key bytes 0x22, sequence number 2. Removed, together with
// any session the run registered, when the object goes.
class HandMadeSession {
 public:
  static constexpr uint32_t kApplicationId = 0x1234;

  // maxMessageSize 0 keeps the largest limit (4160); url null is the local
  // device.
  HandMadeSession(uint32_t maxMessageSize, const char* url);
  ~HandMadeSession();
  HandMadeSession(const HandMadeSession&) = delete;
  HandMadeSession& operator=(const HandMadeSession&) = delete;

  ApplicationHandle handle() const { return protocol::ToHandle(record_); }
  protocol::ApplicationSession* record() const { return record_; }
  bool Live() const { return protocol::IsValidSession(record_); }
  // The keys it was made with (the record's own may change, e.g. when a
  // registration refreshes it).
  const protocol::SessionKeys& keys() const { return keys_; }

 private:
  protocol::ApplicationSession* record_ = nullptr;
  protocol::SessionKeys keys_{};
};

}  // namespace kivo::fuzz
