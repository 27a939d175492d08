// A run on several devices: a bounded pool of worker threads, each prepared
// for the transport once, takes targets from a shared queue and runs one
// device's whole sequence on its own thread (register, the command,
// unregister, under the device's time budget, again after a failure that is
// safe to repeat), then hands the outcome to the output (fleet_output.h).
// Every target gets exactly one outcome, whatever failed; targets not
// started when the run's deadline passed get theirs too.
#pragma once

#include "command.h"
#include "fanout_options.h"
#include "targets.h"

namespace kivo::cli {

// The run's exit code: 0 all succeeded, 10 some, 11 none, 9 when the
// output could not be written. Throws Failure only for what goes wrong
// before any device is asked.
int RunFleet(const ParsedArgs& args, const CommandSpec& command, const GlobalSettings& settings,
             const TargetSelection& selection, const FanoutOptions& options);

}  // namespace kivo::cli
