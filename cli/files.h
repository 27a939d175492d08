// Local files of the transfer commands: reading the data to write (a file
// or standard input) and writing what was read. A regular file (new, or
// existing, also behind symbolic links) gets only a complete copy: a
// temporary file beside it, renamed into place at the end with the old
// file's owner and permissions, and removed on failure or when a signal
// ends the run (the copy is kept in the temporary directory when the user
// may write the file but not its directory). A name of one of the run's
// own descriptors (/dev/stdout, /dev/fd/N) writes into that open file at
// its position; anything else (a device, a pipe, a process substitution)
// is written through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivo::cli {

// Reads path ("-": standard input), at most limit + 1 bytes so that the
// caller can tell input that does not fit without holding all of it.
// Throws FileError.
std::vector<uint8_t> ReadInput(const std::string& path, size_t limit);

// Writes all of data to fd; false on failure (errno set).
bool WriteAll(int fd, const uint8_t* data, size_t size);

// kivo read --output-dir, before any device is asked: the directory must
// be one (not a symbolic link to one) that the caller may write and that
// not everyone may write without the sticky bit. Throws FileError.
void CheckOutputDirectory(const std::string& dir);

// Writes data as the file name in the output directory dir, as a new file
// of kivo's own: created private beside it, given the mode a new file gets
// under the umask once complete, and renamed over the name, so that
// nothing found there is ever opened or written through. A regular file of
// that name is replaced; anything else there (a link, a FIFO, a device, a
// directory) is refused and stays. Throws FileError.
void WriteNewFileIn(const std::string& dir, const std::string& name, const uint8_t* data, size_t size);

class OutputFile {
 public:
  explicit OutputFile(const std::string& path);  // throws FileError
  ~OutputFile();                                  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t size);  // throws FileError
  void Commit();                                 // throws FileError

  // Whether a failure before Commit leaves the destination as it was: false
  // when the data goes straight to a device or a pipe.
  bool Replaces() const { return !temp_.empty(); }

 private:
  // Opens path_ to write into it; with emptyRegular a regular file found
  // there is emptied first. Throws FileError.
  void OpenThrough(bool emptyRegular);

  std::string path_;    // as given, for messages
  std::string target_;  // the regular file replaced, links followed
  std::string temp_;    // empty: written through
  size_t slot_ = 0;     // temp_'s registration for the signal handler
  int fd_ = -1;
  bool copyBack_ = false;  // at Commit, copy into target_ instead of renaming
};

}  // namespace kivo::cli
