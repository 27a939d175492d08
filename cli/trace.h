// --trace: one line on standard error per exchange with the device (command,
// road, sizes, result, time), through the library's trace hook. The hook's
// record never holds a password, a key or digest input, and neither does the
// line.
#pragma once

#include <cstdint>
#include <string>

#include "kivolib.h"

namespace kivo::cli {

// The storage command a request code stands for ("WriteBlock"), or the code
// in hex.
std::string CommandName(uint32_t requestCode);

std::string FormatTraceLine(const KIVOLIB_TraceRecord& record);

void InstallTrace();

// The device the calling thread works on, for its trace lines ("NAME:
// trace: ..."), from construction to destruction; a fleet worker sets it
// for each device it takes.
class TraceTarget {
 public:
  explicit TraceTarget(const std::string& name);
  ~TraceTarget();
  TraceTarget(const TraceTarget&) = delete;
  TraceTarget& operator=(const TraceTarget&) = delete;

 private:
  const std::string* previous_;
};

}  // namespace kivo::cli
