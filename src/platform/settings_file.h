// File-system work behind the machine-wide settings: a bounded read of the
// settings text, an atomic replacement of it, and the exclusive lock that
// every process takes before it may write.
//
// The settings file is small and administrator-owned, but its path can be
// redirected, so nothing here trusts it: the read refuses anything that is
// not a regular file or exceeds kMaxSettingsFileSize, and never blocks on a
// FIFO. A replacement either leaves the old file whole or installs the new
// one whole; no reader ever sees a partial file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/regular_file.h"
#include "platform/result.h"

namespace kivo::platform {

// Settings files above this size are refused rather than read in part.
constexpr size_t kMaxSettingsFileSize = 64 * 1024;

// Reads the whole file into *text (cleared first), as ReadRegularFile does.
FileReadStatus ReadSettingsText(const std::string& path, std::string* text);

// Creates the missing directories of dir with mode 0755. kSuccess, or
// kGeneralFailure when one of them cannot be created (or dir names something
// else than a directory).
ResultCode EnsureSettingsDirectory(const std::string& dir);

// Replaces path with text: a temporary file in the same directory, written
// and synced, mode 0644, then renamed over path. kSuccess, or kGeneralFailure
// with path untouched and no temporary left behind when any step fails.
ResultCode ReplaceSettingsText(const std::string& path, const std::string& text);

// The directory part of path ("." when it has none).
std::string DirectoryOf(const std::string& path);

// Exclusive flock on a lock file, released when the object goes. Held()
// tells whether the lock was obtained; waiting is bounded so that a stopped
// process holding the lock cannot hang every other process for ever.
class SettingsLock {
 public:
  explicit SettingsLock(const std::string& lockPath);
  ~SettingsLock();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  bool Held() const { return held_; }

 private:
  FileDescriptor fd_;
  bool held_ = false;
};

}  // namespace kivo::platform
