// A temporary directory for one test, removed with everything in it when
// the object goes away. Tests that run in parallel each get their own, so
// no two share a socket, state file or certificate store.
#pragma once

#include <string>

namespace kivo::test {

class TempDir {
 public:
  // Creates $TMPDIR/kivo-test-XXXXXX (or under /tmp); aborts the test
  // program when that fails, since no test can run without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name; creates nothing.
  std::string File(const std::string& name) const;
  // Creates a subdirectory (mode 0700) and returns its path.
  std::string MakeDir(const std::string& name) const;
  // Writes a file (replacing it) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kivo::test
