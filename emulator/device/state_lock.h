// The exclusive lock that keeps two emulators off one state file: an flock
// on "<state file>.lock", held for as long as the device is open. The lock
// file is never removed (removing it would let a third process lock a fresh
// file while the second still waits on the old one).
#pragma once

#include <string>

namespace kivo::device {

class StateFileLock {
 public:
  StateFileLock() = default;
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

  // Takes the lock without waiting. False with *error set when another
  // process (or another device in this one) holds it, or the lock file cannot
  // be opened.
  bool Acquire(const std::string& stateFile, std::string* error);

 private:
  int fd_ = -1;
};

}  // namespace kivo::device
