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

}  // namespace kivo::cli
