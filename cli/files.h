// Local files of the transfer commands: reading the data to write (a file
// or standard input) and writing what was read so that an existing file is
// replaced only by a complete copy (a temporary file beside it, renamed into
// place at the end).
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

class OutputFile {
 public:
  explicit OutputFile(const std::string& path);  // throws FileError
  ~OutputFile();                                  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(const uint8_t* data, size_t size);  // throws FileError
  void Commit();                                 // throws FileError

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace kivo::cli
