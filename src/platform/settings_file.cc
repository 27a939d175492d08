// Bounded reading, atomic replacement and locking of the settings file.
#include "platform/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kivo::platform {

namespace {

// How long a writer waits for another process's lock before giving up.
constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(5);

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes a rename durable; failure here does not undo the rename, so it is
// not reported.
void SyncDirectory(const std::string& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.IsOpen()) (void)::fsync(fd.get());
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileReadStatus ReadSettingsText(const std::string& path, std::string* text) {
  return ReadRegularFile(path, kMaxSettingsFileSize, text);
}

namespace {

ResultCode DirectoryResult(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? kSuccess : kGeneralFailure;
}

}  // namespace

ResultCode EnsureSettingsDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? kSuccess : kGeneralFailure;
  if (errno != ENOENT) return kGeneralFailure;
  const std::string parent = DirectoryOf(dir);
  if (parent != dir) {
    const ResultCode parentReady = EnsureSettingsDirectory(parent);
    if (parentReady != kSuccess) return parentReady;
  }
  if (::mkdir(dir.c_str(), kDirMode) != 0) return errno == EEXIST ? DirectoryResult(dir) : kGeneralFailure;
  // mkdir applies the umask; the settings directory must be 0755 whatever it is.
  (void)::chmod(dir.c_str(), kDirMode);
  return kSuccess;
}

ResultCode ReplaceSettingsText(const std::string& path, const std::string& text) {
  const std::string dir = DirectoryOf(path);
  std::string tempPath = path + ".tmp.XXXXXX";
  FileDescriptor fd(::mkostemp(&tempPath[0], O_CLOEXEC));
  if (!fd.IsOpen()) return kGeneralFailure;
  const bool written = ::fchmod(fd.get(), kFileMode) == 0 && WriteAll(fd.get(), text.data(), text.size()) &&
                       ::fsync(fd.get()) == 0;
  if (!fd.Close() || !written || ::rename(tempPath.c_str(), path.c_str()) != 0) {
    (void)::unlink(tempPath.c_str());
    return kGeneralFailure;
  }
  SyncDirectory(dir);
  return kSuccess;
}

SettingsLock::SettingsLock(const std::string& lockPath) {
  fd_ = FileDescriptor(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, kFileMode));
  if (fd_.IsOpen()) {
    (void)::fchmod(fd_.get(), kFileMode);  // the umask may have narrowed it; others must be able to open it
  } else {
    // A user who may not write still takes the lock to read consistently.
    fd_ = FileDescriptor(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd_.IsOpen()) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Closing the descriptor (fd_ going) releases the flock.
SettingsLock::~SettingsLock() = default;

}  // namespace kivo::platform
