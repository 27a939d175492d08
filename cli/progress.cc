// Drawing the progress bar.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "format.h"

namespace kivo::cli {
namespace {

constexpr int kBarWidth = 30;

void WriteErr(const std::string& s) {
  if (write(STDERR_FILENO, s.data(), s.size()) < 0) {
    // A progress bar that cannot be drawn is not worth failing for.
  }
}

}  // namespace

Progress::Progress(const char* verb, uint64_t total, bool enabled)
    : verb_(verb), total_(total), active_(enabled && total > kThreshold && isatty(STDERR_FILENO)) {
  if (active_) Update(0);
}

Progress::~Progress() {
  if (active_) WriteErr("\r\033[K");
}

void Progress::Update(uint64_t done) {
  if (!active_ || total_ == 0) return;
  // Redraw at most every 50 ms, and always at the end.
  const auto now = std::chrono::steady_clock::now();
  if (done < total_ && done > 0 && now - lastDraw_ < std::chrono::milliseconds(50)) return;
  lastDraw_ = now;
  const int filled = static_cast<int>(done * kBarWidth / total_);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '.');
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(done * 100 / total_));
  WriteErr("\r" + verb_ + " [" + bar + "] " + pct + " " + HumanSize(done) + " of " + HumanSize(total_) + "\033[K");
}

}  // namespace kivo::cli
