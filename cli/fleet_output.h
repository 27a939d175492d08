// The output of a fleet run, written as each device completes (the workers
// hand their outcomes here; one lock keeps lines whole):
//  - --json: one JSON Lines record per device on standard output, flushed
//    at once, then the summary record;
//  - text: each line of a device's output on standard output as
//    "NAME: line" (like pdsh), its failure on standard error as
//    "NAME: error: MESSAGE", so that a script reading standard output never
//    takes an error for output; notes on standard error unless --quiet;
//  - text with --collate: nothing until the end, then one block per
//    distinct output (and per distinct notes and error, on standard error,
//    the device's own name and URL in them shown as {target}) under the
//    names of the devices that gave it, like dshbak -c.
// Names reach the terminal only through TerminalSafe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fleet_record.h"

namespace kivo::cli {

class FleetOutput {
 public:
  FleetOutput(bool json, bool collate, bool quiet) : json_(json), collate_(collate), quiet_(quiet) {}

  // Thread-safe.
  void Add(const TargetOutcome& outcome);
  // The summary (JSON) or the collated blocks; false when standard output
  // could not be written (what failed is in Problem()).
  bool Finish(uint64_t elapsedMs);
  const std::string& Problem() const { return problem_; }
  // Whether a write to standard output failed (a reader that went away, as
  // `| head -1`): nothing more can reach it, so no new device is started.
  bool Broken() const { return broken_.load(); }
  Exit RunExit() const { return tally_.RunExit(); }

 private:
  void Out(const std::string& text);
  void Err(const std::string& text);

  const bool json_, collate_, quiet_;
  std::mutex lock_;  // guards everything below and the writes to both streams
  FleetTally tally_;
  // --collate: each distinct text with the targets that gave it (index in
  // the selection, name), in the order first seen.
  using Named = std::pair<size_t, std::string>;
  std::vector<std::pair<std::string, std::vector<Named>>> outputs_, errors_;
  std::string problem_;
  std::atomic<bool> broken_{false};
};

}  // namespace kivo::cli
