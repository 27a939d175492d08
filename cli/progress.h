// The progress bar of long transfers, drawn on standard error and only when
// that is a terminal, so that redirected output and scripts never see it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kivo::cli {

class Progress {
 public:
  // enabled: whether the caller allows a bar at all (terminal, not --quiet).
  Progress(const char* verb, uint64_t total, bool enabled);
  ~Progress();  // clears the bar
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(uint64_t done);

  // Transfers of more than this many bytes (a few chunks) get a bar.
  static constexpr uint64_t kThreshold = 4 * 4096;

 private:
  std::string verb_;
  uint64_t total_;
  bool active_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace kivo::cli
