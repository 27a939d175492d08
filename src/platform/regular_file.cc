#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/buffer.h"
#include "platform/file_descriptor.h"

namespace kivo::platform {

namespace {

// Wiped when the read ends: it may have held a private key.
struct Chunk {
  char bytes[4096];
  ~Chunk() { SecureZero(bytes, sizeof bytes); }
};

// Moves the text into a buffer of the given capacity, wiping the old one
// before it is freed.
void MoveToLargerBuffer(std::string* text, size_t capacity) {
  std::string larger;
  larger.reserve(capacity);
  larger.append(*text);
  WipeString(text);
  text->swap(larger);
}

}  // namespace

FileReadStatus ReadRegularFile(const std::string& path, size_t maxSize, std::string* text) {
  WipeString(text);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.IsOpen()) {
    return errno == ENOENT || errno == ENOTDIR ? FileReadStatus::kMissing : FileReadStatus::kUnreadable;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FileReadStatus::kUnreadable;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxSize) return FileReadStatus::kUnreadable;
  text->reserve(static_cast<size_t>(st.st_size));
  Chunk chunk;
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.bytes, sizeof chunk.bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      WipeString(text);
      return FileReadStatus::kUnreadable;
    }
    if (n == 0) break;
    // The file may grow between fstat and read.
    const size_t needed = text->size() + static_cast<size_t>(n);
    if (needed > maxSize) {
      WipeString(text);
      return FileReadStatus::kUnreadable;
    }
    if (needed > text->capacity()) MoveToLargerBuffer(text, std::min(maxSize, std::max(needed, 2 * text->capacity())));
    text->append(chunk.bytes, static_cast<size_t>(n));
  }
  return FileReadStatus::kRead;
}

}  // namespace kivo::platform
