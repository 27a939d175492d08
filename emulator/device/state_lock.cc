// flock-based exclusive lock of a state file.
#include "device/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo::device {

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
}

bool StateFileLock::Acquire(const std::string& stateFile, std::string* error) {
  const std::string path = stateFile + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Each open() is its own open file description, so a second device in the
  // same process is refused just like a second process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      *error = "state file " + stateFile + " is in use by another emulator (" + path + " is locked)";
    } else {
      *error = "cannot lock " + path + ": " + std::strerror(e);
    }
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace kivo::device
