// The exclusive lock that keeps two emulators off one state file, and the
// checks that keep its contents private.
//
// The lock is an flock on the state file itself, held for as long as the
// device is open: it follows the file (its device and inode), so a second
// emulator is refused whichever name it reaches the file by (a hard link, a
// symbolic link, another relative path). SQLite's own locks are POSIX
// record locks, which flock does not touch. Within one process a table of
// the files held refuses a second device before it opens the file at all:
// closing any descriptor of a file drops every POSIX lock the process holds
// on it, SQLite's included.
//
// A missing state file is created with mode 0600 (SQLite gives its WAL and
// shared-memory companions the mode of the database). A file that another
// user could write (group- or world-writable, or owned by someone else), or
// a writable companion of that kind, is refused: whoever can write the state
// can change any block.
#pragma once

#include <sys/types.h>

#include <string>

namespace kivo::device {

class StateFileLock {
 public:
  StateFileLock() = default;
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

  // Opens (creating when missing) and locks the state file without waiting.
  // False with *error set when another process (or another device in this
  // one) holds it, or the file is not a regular file, or others may write
  // it.
  bool Acquire(const std::string& stateFile, std::string* error);

 private:
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace kivo::device
