// Reading and writing the local files of kivo write and kivo read.
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "failure.h"
#include "format.h"

namespace kivo::cli {
namespace {

std::string Why() { return std::strerror(errno); }

// The mode a new file gets: 0666 under the umask. Read once (the first
// call comes before a fleet's workers start), because reading it means
// setting it for a moment, which another thread's new file would take.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
  }();
  return mode;
}

}  // namespace

std::vector<uint8_t> ReadInput(const std::string& path, size_t limit) {
  const bool stdinput = path == "-";
  const int fd = stdinput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open " + path + ": " + Why());
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  while (data.size() <= limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = Why();
      if (!stdinput) close(fd);
      throw FileError("cannot read " + (stdinput ? std::string("standard input") : path) + ": " + why);
    }
    if (n == 0) break;
    const size_t take = std::min(static_cast<size_t>(n), limit + 1 - data.size());
    data.insert(data.end(), buffer, buffer + take);
  }
  if (!stdinput) close(fd);
  return data;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// The temporary files being written, for the signal handler to remove when
// SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the run: a single-device read's
// OutputFile, or the files of a fleet read, written in parallel. Each slot
// names one file (path in directory dir, AT_FDCWD for a path of its own);
// its state, changed only by compare-and-swap, says who may touch it:
//   kFree -> kFilling  a registration takes it (under gSlotLock) and fills it in
//   kFilling -> kNamed the file is named to the handler
//   kNamed -> kFree    the registration ends
//   kNamed -> kRemoving the handler takes it for good, and nothing else
//                      touches it again: the process is ending.
// The handler reads only what a successful swap gave it, so a slot being
// filled in on another thread is never read half written.
enum : int { kFree, kFilling, kNamed, kRemoving };
struct TempSlot {
  std::atomic<int> state{kFree};
  int dir = AT_FDCWD;
  char path[4096] = {};
};
constexpr size_t kTempSlots = 16;  // fleet files written at once; more wait
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
TempSlot gSlots[kTempSlots];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

extern "C" void RemoveTempAndDie(int sig) {
  for (TempSlot& slot : gSlots) {
    int named = kNamed;
    if (slot.state.compare_exchange_strong(named, kRemoving)) unlinkat(slot.dir, slot.path, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Blocks the cleanup signals on this thread while its temporary file and
// its registration change together, so that a signal taken here never finds
// one without the other.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~CleanupSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// Guards the taking of slots and the handler's installation: installed
// while at least one slot is in use, the previous handlers back after the
// last.
std::mutex gSlotLock;
std::condition_variable gSlotFreed;
size_t gSlotsInUse = 0;
struct sigaction gPrevious[kSignalCount];
// Whether the run installed the cleanup handler on each signal. A signal
// the run was started to ignore (nohup, a background job of a script) keeps
// being ignored: the temporary file is then left to the normal ending.
bool gInstalled[kSignalCount];

void InstallCleanup() {
  struct sigaction cleanup {};
  cleanup.sa_handler = RemoveTempAndDie;
  sigemptyset(&cleanup.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    gInstalled[i] = false;
    if (sigaction(kCleanupSignals[i], nullptr, &gPrevious[i]) != 0) continue;
    const bool ignored = (gPrevious[i].sa_flags & SA_SIGINFO) == 0 && gPrevious[i].sa_handler == SIG_IGN;
    if (!ignored) gInstalled[i] = sigaction(kCleanupSignals[i], &cleanup, nullptr) == 0;
  }
}

void RestoreSignals() {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (gInstalled[i]) sigaction(kCleanupSignals[i], &gPrevious[i], nullptr);
    gInstalled[i] = false;
  }
}

// Names path in dir to the handler; waits while every slot is taken.
// Returns the slot, for UnregisterTemp.
size_t RegisterTemp(int dir, const std::string& path) {
  std::unique_lock<std::mutex> hold(gSlotLock);
  for (;;) {
    for (size_t i = 0; i < kTempSlots; ++i) {
      int free = kFree;
      if (!gSlots[i].state.compare_exchange_strong(free, kFilling)) continue;
      gSlots[i].dir = dir;
      std::snprintf(gSlots[i].path, sizeof gSlots[i].path, "%s", path.c_str());
      if (gSlotsInUse++ == 0) InstallCleanup();
      gSlots[i].state.store(kNamed);
      return i;
    }
    gSlotFreed.wait(hold);
  }
}

void UnregisterTemp(size_t slot) {
  std::lock_guard<std::mutex> hold(gSlotLock);
  int named = kNamed;
  // A slot the handler took stays taken: the process is ending.
  if (!gSlots[slot].state.compare_exchange_strong(named, kFree)) return;
  if (--gSlotsInUse == 0) RestoreSignals();
  gSlotFreed.notify_one();
}

// The name a symbolic link at path leads to (relative targets taken from
// path's directory); false when path is not a link.
bool NextHop(std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  if (target[0] == '/') {
    path = target;
  } else {
    const size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
  }
  return true;
}

// Whether dir (links resolved) is this process's descriptor directory:
// /proc/PID/fd, or /proc/PID/task/TID/fd (where /proc/thread-self leads).
bool OwnDescriptorDirectory(const std::string& dir) {
  const std::string own = "/proc/" + std::to_string(getpid());
  if (dir == own + "/fd") return true;
  const std::string task = own + "/task/";
  if (dir.compare(0, task.size(), task) != 0 || dir.size() < task.size() + 4) return false;
  if (dir.compare(dir.size() - 3, 3, "/fd") != 0) return false;
  const std::string tid = dir.substr(task.size(), dir.size() - 3 - task.size());
  return !tid.empty() && tid.find_first_not_of("0123456789") == std::string::npos;
}

// The descriptor of this process that path names, -1 if none: a hop of its
// link chain that is /proc/PID/fd/N of this process, where /dev/stdout,
// /dev/stderr, /dev/fd/N and /proc/self/fd/N lead. Opening such a name
// would make a new open file of whatever lies behind the descriptor; the
// caller's open file, with its position and append mode, is the one meant.
int DescriptorNamed(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!base.empty() && base.size() < 10 && base.find_first_not_of("0123456789") == std::string::npos) {
      const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      char* real = realpath(dir.c_str(), nullptr);
      const bool own = real != nullptr && OwnDescriptorDirectory(real);
      std::free(real);
      if (own) return std::atoi(base.c_str());
    }
    if (!NextHop(path)) return -1;
  }
  return -1;
}

// Where a path that may be a dangling symbolic link leads: the links
// followed as open(O_CREAT) would, so that the new file is made where the
// link points and the link stays.
std::string FollowLinks(std::string path) {
  int hops = 0;
  while (hops < 40 && NextHop(path)) ++hops;
  return path;
}

// Copies the file at fd (from its start) into the file at path, truncated;
// 0 or the errno of the failure.
int CopyInto(int fd, const std::string& path) {
  if (lseek(fd, 0, SEEK_SET) != 0) return errno;
  const int out = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return errno;
  uint8_t buffer[65536];
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
      error = errno;
      break;
    }
  }
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  const int named = DescriptorNamed(path);
  if (named >= 0) {
    // One of the run's own descriptors (/dev/stdout and the like): the data
    // goes into that open file at its position, as a program's standard
    // output does, so that what the caller wrote before and after stays
    // and >> still appends. The shell's > has emptied the file already.
    const int flags = fcntl(named, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      fd_ = fcntl(named, F_DUPFD_CLOEXEC, 0);
      if (fd_ < 0) throw FileError("cannot open " + path + ": " + Why());
      return;
    }
  }
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, a pipe, a terminal: there is nothing to replace, the data
    // goes straight to it, as with any program's output.
    OpenThrough(false);
    return;
  }
  std::string target = path;
  if (exists) {
    // Through links to the file itself, which is replaced where it lies;
    // the links stay as they are.
    char* real = realpath(path.c_str(), nullptr);
    struct stat found {};
    const bool same = real != nullptr && stat(real, &found) == 0 && found.st_dev == st.st_dev &&
                      found.st_ino == st.st_ino;
    if (same) target = real;
    std::free(real);
    if (!same) {
      // No name leads to it (an open file that was removed, reached through
      // another process's descriptor): the new data replaces its contents.
      OpenThrough(true);
      return;
    }
    // A file the user may not write is refused, as the shell's > refuses
    // it, rather than replaced because its directory is writable.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      throw FileError("cannot open " + path + ": " + Why());
    }
  } else {
    target = FollowLinks(path);
  }
  target_ = target;

  CleanupSignalsBlocked blocked;
  std::string temp = target_ + ".kivo-XXXXXX";
  fd_ = mkstemp(&temp[0]);
  if (fd_ < 0 && exists && (errno == EACCES || errno == EROFS)) {
    // The file is the user's to write but its directory is not theirs (a
    // link into a shared directory): the complete copy is kept in the
    // temporary directory and written into the file at the end.
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
    temp = dir + "/kivo-read-XXXXXX";
    fd_ = mkstemp(&temp[0]);
    if (fd_ < 0) throw FileError("cannot create a temporary file for " + path + " in " + dir + ": " + Why());
    temp_ = temp;
    slot_ = RegisterTemp(AT_FDCWD, temp_);
    copyBack_ = true;
    return;
  }
  if (fd_ < 0) throw FileError("cannot create a file beside " + path + ": " + Why());
  temp_ = temp;
  slot_ = RegisterTemp(AT_FDCWD, temp_);
  if (!exists) {
    // mkstemp makes the file private; a new file gets the usual mode instead.
    fchmod(fd_, NewFileMode());
    return;
  }
  // The replacement is the same file to everyone who uses it: its owner,
  // group and permissions stay. Where the owner cannot be kept (not root)
  // or other names share the file (hard links), the complete copy is
  // written into the file itself at the end instead of replacing it. The
  // set-ID bits are not carried over to new contents.
  const bool sameOwner = st.st_uid == geteuid() && st.st_gid == getegid();
  if (st.st_nlink > 1 || (!sameOwner && fchown(fd_, st.st_uid, st.st_gid) != 0)) {
    copyBack_ = true;
    return;
  }
  fchmod(fd_, st.st_mode & 01777);
}

void OutputFile::OpenThrough(bool emptyRegular) {
  fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw FileError("cannot open " + path_ + ": " + Why());
  struct stat st {};
  if (emptyRegular && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd_, 0) != 0) {
    const std::string why = Why();
    close(fd_);
    fd_ = -1;
    throw FileError("cannot empty " + path_ + ": " + why);
  }
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) {
    CleanupSignalsBlocked blocked;
    unlink(temp_.c_str());
    UnregisterTemp(slot_);
  }
}

void OutputFile::Write(const uint8_t* data, size_t size) {
  if (!WriteAll(fd_, data, size)) throw FileError("cannot write " + path_ + ": " + Why());
}

void OutputFile::Commit() {
  const int fd = fd_;
  fd_ = -1;
  if (temp_.empty()) {
    if (close(fd) != 0) throw FileError("cannot write " + path_ + ": " + Why());
    return;
  }
  CleanupSignalsBlocked blocked;
  int error = 0;
  std::string failed = "write";
  bool renamed = false;
  if (copyBack_) {
    error = CopyInto(fd, target_);
    close(fd);
  } else {
    if (fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
      renamed = rename(temp_.c_str(), target_.c_str()) == 0;
      if (!renamed) {
        error = errno;
        failed = "replace";
      }
    }
  }
  if (!renamed) unlink(temp_.c_str());
  UnregisterTemp(slot_);
  temp_.clear();
  if (error != 0) throw FileError("cannot " + failed + " " + path_ + ": " + std::strerror(error));
}

namespace {

// An open descriptor, closed at the end of the scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close reports a failure.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// dir without trailing slashes ("/" stays), so that O_NOFOLLOW looks at
// the entry itself: "link/" would be followed.
std::string EntryOf(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

const char* EntryKind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The directory dir of --output-dir, opened for the *at calls so that every
// step names the directory that was checked. Throws FileError.
int OpenOutputDirectory(const std::string& dir) {
  const std::string entry = EntryOf(dir);
  const int fd = open(entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw FileError("--output-dir " + Printable(dir) +
                      " is a symbolic link: name the directory itself (whoever may change the link would "
                      "choose where kivo writes)");
    }
    if (error == ENOTDIR) throw FileError("--output-dir " + Printable(dir) + " is not a directory");
    throw FileError("cannot use --output-dir " + Printable(dir) + ": " + std::strerror(error));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const std::string why = Why();
    close(fd);
    throw FileError("cannot use --output-dir " + Printable(dir) + ": " + why);
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    close(fd);
    throw FileError("--output-dir " + Printable(dir) +
                    " may be written by anyone and has no sticky bit: anyone could replace or remove the files "
                    "kivo writes there; use a directory of your own");
  }
  return fd;
}

// A name for a temporary file in the output directory: hidden (a device's
// file name never starts with '.') and not to be guessed.
std::string TempName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string name = ".kivo-";
  for (int i = 0; i < 12; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// The temporary file of one fleet file, named to the signal handler from
// before it exists until it is renamed or removed (a name the handler finds
// gone is no harm), so that no signal, on whichever thread, leaves it behind.
class TempEntry {
 public:
  explicit TempEntry(int dir) : dir_(dir) {}
  ~TempEntry() { Forget(); }
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;

  // Creates a new private file; its descriptor, or -1 (errno set).
  int Create() {
    for (int tries = 0; tries < 100; ++tries) {
      Forget();
      name_ = TempName();
      slot_ = RegisterTemp(dir_, name_);
      registered_ = true;
      const int fd = openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            0600);
      if (fd >= 0) {
        created_ = true;
        return fd;
      }
      if (errno != EEXIST) break;
    }
    const int error = errno;
    Forget();
    errno = error;
    return -1;
  }

  // Gives the file the name it was made for; 0 or the errno.
  int RenameTo(const std::string& name) {
    if (renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return errno;
    created_ = false;
    return 0;
  }

 private:
  // Removes the file unless renamed, then its registration.
  void Forget() {
    if (created_) unlinkat(dir_, name_.c_str(), 0);
    created_ = false;
    if (registered_) UnregisterTemp(slot_);
    registered_ = false;
  }

  int dir_;
  std::string name_;
  size_t slot_ = 0;
  bool registered_ = false;
  bool created_ = false;
};

}  // namespace

void CheckOutputDirectory(const std::string& dir) {
  close(OpenOutputDirectory(dir));
  // Refused before any device is asked, rather than by each of them.
  if (faccessat(AT_FDCWD, EntryOf(dir).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    throw FileError("cannot write in --output-dir " + Printable(dir) + ": " + Why());
  }
  NewFileMode();
}

void WriteNewFileIn(const std::string& dir, const std::string& name, const uint8_t* data, size_t size) {
  const std::string shown = Printable(dir + "/" + name);
  Descriptor directory(OpenOutputDirectory(dir));
  struct stat st {};
  if (fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      throw FileError(shown + " is " + EntryKind(st.st_mode) +
                      ": kivo replaces only a regular file in --output-dir, and leaves what someone else put "
                      "there alone; remove it or name another directory");
    }
  } else if (errno != ENOENT) {
    throw FileError("cannot use " + shown + ": " + Why());
  }
  TempEntry temp(directory.get());
  Descriptor file(temp.Create());
  if (file.get() < 0) throw FileError("cannot create a file in " + Printable(dir) + ": " + Why());
  // Private while it is written; then the mode of any new file.
  int error = 0;
  if (!WriteAll(file.get(), data, size) || fchmod(file.get(), NewFileMode()) != 0 || fsync(file.get()) != 0) {
    error = errno;
  }
  if (!file.Close() && error == 0) error = errno;
  if (error != 0) throw FileError("cannot write " + shown + ": " + std::strerror(error));
  error = temp.RenameTo(name);
  if (error != 0) throw FileError("cannot replace " + shown + ": " + std::strerror(error));
}

}  // namespace kivo::cli
