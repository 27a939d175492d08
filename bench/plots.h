// kivo_bench --plot DIR: the run's figures as PNG charts, drawn by gnuplot
// (Debian's gnuplot-nox) from data files and scripts written next to them:
//
//   latency-http.png, latency-https.png, latency-local.png
//       per road, the distribution of each operation's latency (the share
//       of calls done within a time), library against each baseline;
//   scaling-http.png, scaling-https.png, scaling-local.png
//       per road, calls per second by thread count: library, libcurl, the
//       raw floor and the emulator's ceiling (its most with 1, 8 or 32 raw
//       clients).
//
// The .dat and .gp files stay, so a chart can be drawn again or changed.
#pragma once

#include <string>

#include "report.h"

namespace kivo::bench {

// False, with the reason on stderr, when the directory cannot be written or
// gnuplot is missing or fails.
bool WritePlots(const Report& report, const std::string& dir);

}  // namespace kivo::bench
