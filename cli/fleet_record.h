// What one device of a fleet run came to (TargetOutcome), its JSON Lines
// record, and the run's summary. The record's fields are documented in
// docs/result-codes.md ("Runs on several devices") and stay stable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "json.h"

namespace kivo::cli {

struct TargetOutcome {
  size_t index = 0;       // in the selection
  std::string target;     // the target's name
  std::string url;        // empty: the local device
  std::string operation;  // the command's name
  bool ok = false;
  Exit exit = Exit::kOk;
  std::string exitClass;  // ExitClass(exit), or "deadline" when the run's deadline ended it
  uint32_t attempts = 0;  // sequences run (register, the command, unregister)
  // "device" or "deadline" when what was left of that limit was too short
  // for the retry that --retry would still have allowed; empty otherwise.
  std::string retriesCut;
  uint64_t elapsedMs = 0;
  json::Value result;       // on success: the command's own JSON object
  std::string text;         // on success: the command's text output
  std::vector<std::string> notes;  // what the device's sequence noted (a registration that could not be ended)
  std::optional<Failure> failure;  // on failure
};

// The outcome of a target that failed with f (classified: timeout cause,
// exit class).
void SetFailure(TargetOutcome* outcome, const Failure& f);

// One line, without the newline. Never holds a secret: the failure
// messages of kivo never do.
std::string RecordLine(const TargetOutcome& outcome);

// Counts for the summary.
class FleetTally {
 public:
  void Add(const TargetOutcome& outcome);
  // 0 all succeeded, 10 some, 11 none.
  Exit RunExit() const;
  size_t targets() const { return targets_; }
  size_t failed() const { return targets_ - succeeded_; }
  const std::map<std::string, size_t>& byClass() const { return byClass_; }
  // {"summary":{...}}, one line without the newline.
  std::string SummaryLine(uint64_t elapsedMs) const;
  // "48 of 50 devices succeeded; failed: network 1, credentials 1".
  std::string SummaryText() const;

 private:
  size_t targets_ = 0;
  size_t succeeded_ = 0;
  std::map<std::string, size_t> byClass_;
};

}  // namespace kivo::cli
