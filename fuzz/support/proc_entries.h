// How many entries a /proc folder of this process lists now: descriptors in
// /proc/self/fd, threads in /proc/self/task. 0 when it cannot be read.
#pragma once

#include <dirent.h>

#include <cstddef>

namespace kivo::fuzz {

inline size_t CountProcEntries(const char* folder) {
  size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return n;
}

}  // namespace kivo::fuzz
