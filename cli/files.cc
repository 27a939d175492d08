// Reading and writing the local files of kivo write and kivo read.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "failure.h"

namespace kivo::cli {
namespace {

std::string Why() { return std::strerror(errno); }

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

OutputFile::OutputFile(const std::string& path) : path_(path), temp_(path + ".kivo-XXXXXX") {
  fd_ = mkstemp(&temp_[0]);
  if (fd_ < 0) throw FileError("cannot create a file beside " + path + ": " + Why());
  // mkstemp makes the file private; a new file gets the usual mode instead.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(temp_.c_str());
  }
}

void OutputFile::Write(const uint8_t* data, size_t size) {
  if (!WriteAll(fd_, data, size)) throw FileError("cannot write " + temp_ + ": " + Why());
}

void OutputFile::Commit() {
  if (fsync(fd_) != 0 || close(fd_) != 0) {
    const std::string why = Why();
    fd_ = -1;
    unlink(temp_.c_str());
    throw FileError("cannot write " + path_ + ": " + why);
  }
  fd_ = -1;
  if (rename(temp_.c_str(), path_.c_str()) != 0) {
    const std::string why = Why();
    unlink(temp_.c_str());
    throw FileError("cannot replace " + path_ + ": " + why);
  }
}

}  // namespace kivo::cli
