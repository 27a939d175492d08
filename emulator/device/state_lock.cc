// flock-based exclusive lock of a state file, by the file rather than its
// name, and the ownership and mode checks of the file and its companions.
#include "device/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace kivo::device {

namespace {

// The state files this process holds, by device and inode.
std::mutex g_heldLock;
std::set<std::pair<dev_t, ino_t>>& Held() {
  static std::set<std::pair<dev_t, ino_t>> held;  // guarded by g_heldLock
  return held;
}

std::string InUse(const std::string& stateFile) {
  return "state file " + stateFile + " is in use by another emulator";
}

// Empty when the file is safe to use: no user but its owner, this process's
// user, may write it.
std::string WritableByOthers(const std::string& name, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return name + " is writable by other users (mode " + mode + "); remove their write permission (chmod go-w)";
  if (st.st_uid != ::geteuid())
    return name + " belongs to another user (uid " + std::to_string(st.st_uid) + "), who could change it";
  return "";
}

// SQLite's companions of a database in WAL mode; absent ones are fine.
// SQLite keeps them beside the file a symbolic link names.
std::string CheckCompanions(const std::string& stateFile) {
  std::string base = stateFile;
  if (char* real = ::realpath(stateFile.c_str(), nullptr)) {
    base = real;
    std::free(real);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string name = base + suffix;
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    std::string problem = WritableByOthers(name, st);
    if (!problem.empty()) return problem;
  }
  return "";
}

}  // namespace

StateFileLock::~StateFileLock() {
  if (fd_ < 0) return;
  std::lock_guard<std::mutex> hold(g_heldLock);
  Held().erase({device_, inode_});
  ::close(fd_);  // releases the flock
}

bool StateFileLock::Acquire(const std::string& stateFile, std::string* error) {
  std::lock_guard<std::mutex> hold(g_heldLock);
  struct stat st;
  if (::stat(stateFile.c_str(), &st) == 0 && Held().count({st.st_dev, st.st_ino}) != 0) {
    *error = InUse(stateFile);
    return false;
  }
  // O_NONBLOCK: a FIFO put in the state file's place must not hang the
  // open; it is refused below like any file that is not a regular file.
  int fd = ::open(stateFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = "cannot open state file " + stateFile + ": " + std::strerror(errno);
    return false;
  }
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = "cannot examine state file " + stateFile + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "state file " + stateFile + " is not a regular file";
  } else if (Held().count({st.st_dev, st.st_ino}) != 0) {
    problem = InUse(stateFile);  // the name moved to a held file since the stat above
  } else {
    problem = WritableByOthers("state file " + stateFile, st);
  }
  if (problem.empty() && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    problem = errno == EWOULDBLOCK ? InUse(stateFile) : "cannot lock " + stateFile + ": " + std::strerror(errno);
  }
  // Companions are checked under the lock: no other emulator is writing
  // them now.
  if (problem.empty()) problem = CheckCompanions(stateFile);
  if (!problem.empty()) {
    ::close(fd);
    *error = problem;
    return false;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  Held().insert({device_, inode_});
  return true;
}

}  // namespace kivo::device
