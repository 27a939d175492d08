// The fan-out over the devices of a run.
#include "fanout.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <thread>

#include "device_run.h"
#include "failure.h"
#include "fleet_output.h"
#include "format.h"
#include "retry_policy.h"
#include "streams.h"
#include "trace.h"

namespace kivo::cli {
namespace {

uint64_t MsSince(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Prepares the calling worker thread for the transport once, for all the
// targets it takes; released when the worker ends.
class PreparedThread {
 public:
  PreparedThread() : result_(KIVOLIB_InitializeCOMinThread()) {}
  ~PreparedThread() {
    if (result_ == KIVOLIB_STATUS_SUCCESS) KIVOLIB_UninitializeCOMinThread();
  }
  PreparedThread(const PreparedThread&) = delete;
  PreparedThread& operator=(const PreparedThread&) = delete;
  uint32_t result() const { return result_; }

 private:
  uint32_t result_;
};

struct Fleet {
  const ParsedArgs& args;
  const CommandSpec& command;
  GlobalSettings settings;  // the workers': quiet, notes collected
  const TargetSelection& selection;
  const FanoutOptions& options;
  FleetInput input;
  Library* library;
  FleetOutput* output;
  TimeLimits limits;  // with the run's end
  std::atomic<size_t> next{0};
};

// One run of the target's sequence: register, the command, unregister.
Reply RunSequence(Fleet& fleet, size_t index, std::vector<std::string>* notes) {
  const Target& target = fleet.selection.targets[index];
  DeviceWork work{fleet.args, fleet.command, fleet.settings, fleet.library};
  work.connect = [&fleet, &target] { return ConnectionFor(fleet.selection, target); };
  work.identity = [&target] { return IdentityFor(target); };
  work.fleet = &fleet.input;
  if (index < fleet.input.outputFiles.size()) work.outputFile = fleet.input.outputFiles[index];
  work.notes = notes;
  return RunOnDevice(work);
}

TargetOutcome Start(const Fleet& fleet, size_t index) {
  const Target& target = fleet.selection.targets[index];
  TargetOutcome o;
  o.index = index;
  o.target = target.name;
  o.url = target.url;
  o.operation = fleet.command.name;
  return o;
}

TargetOutcome RunTarget(Fleet& fleet, size_t index, uint32_t prepared) {
  TargetOutcome o = Start(fleet, index);
  const TraceTarget traced(fleet.selection.targets[index].name);
  const Clock::time_point start = Clock::now();
  if (fleet.limits.runEnd && start >= *fleet.limits.runEnd) {
    Failure f(Exit::kNetwork, "DEADLINE", "not started: the run's --deadline passed first");
    f.timeout = "deadline";
    SetFailure(&o, f);
    return o;
  }
  if (prepared != KIVOLIB_STATUS_SUCCESS) {
    CallContext context;
    context.what = "cannot prepare a worker thread for the transport";
    SetFailure(&o, ResultFailure(prepared, context));
    return o;
  }
  // The target's trust store for its HTTPS exchanges (null: the run's).
  const std::string& caFile = fleet.selection.targets[index].caFile;
  KIVOLIB_SetTransportCaFile(caFile.empty() ? nullptr : caFile.c_str());
  DeviceBudget budget(fleet.limits);
  for (;;) {
    ++o.attempts;
    const uint32_t callsBefore = budget.calls();
    std::vector<std::string> notes;
    try {
      Reply reply = RunSequence(fleet, index, &notes);
      o.ok = true;
      o.exit = Exit::kOk;
      o.exitClass = ExitClass(Exit::kOk);
      o.result = std::move(reply.json);
      o.text = std::move(reply.text);
      o.notes = std::move(notes);
      o.failure.reset();
      break;
    } catch (const Failure& failure) {
      Failure f = WithTimeoutCause(failure);
      SetFailure(&o, f);
      o.notes = std::move(notes);
      // The budget was spent before the sequence asked anything: it did not run.
      if (budget.calls() == callsBefore && !f.timeout.empty()) --o.attempts;
    } catch (const std::bad_alloc&) {
      SetFailure(&o, Failure(Exit::kInternal, "OUT_OF_MEMORY", "kivo ran out of memory"));
      break;
    } catch (const std::exception& e) {
      SetFailure(&o, Failure(Exit::kInternal, "INTERNAL", std::string("unexpected failure: ") + e.what()));
      break;
    }
    if (o.attempts > fleet.options.retries || !SafeToRepeat(*o.failure)) break;
    const std::chrono::milliseconds pause = RetryPause(o.attempts);
    const std::optional<int64_t> left = budget.LeftMs();
    if (left && *left <= pause.count()) {  // no time for another sequence: the record says so
      o.retriesCut = budget.Binding();
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  o.elapsedMs = MsSince(start);
  return o;
}

void Worker(Fleet& fleet) {
  PreparedThread prepared;
  const size_t count = fleet.selection.targets.size();
  for (size_t i; !fleet.output->Broken() && (i = fleet.next.fetch_add(1)) < count;) {
    TargetOutcome o;
    try {
      o = RunTarget(fleet, i, prepared.result());
    } catch (...) {
      // Building the outcome itself failed (memory): the record still goes out.
      o = TargetOutcome{};
      o.index = i;
      o.target = fleet.selection.targets[i].name;
      o.operation = fleet.command.name;
      SetFailure(&o, Failure(Exit::kInternal, "OUT_OF_MEMORY", "kivo ran out of memory"));
    }
    fleet.output->Add(o);
  }
}

}  // namespace

int RunFleet(const ParsedArgs& args, const CommandSpec& command, const GlobalSettings& settings,
             const TargetSelection& selection, const FanoutOptions& options) {
  if (StandardStreamClosed(STDOUT_FILENO)) {
    throw FileError("standard output was closed when kivo started: the output of a run on several devices would "
                    "go nowhere");
  }
  // A reader that goes away (`| head -1`) must not kill kivo between two
  // calls of a device's sequence: the failed write stops the run instead,
  // once the devices at work are done and unregistered.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> names;
  names.reserve(selection.targets.size());
  for (const Target& t : selection.targets) names.push_back(t.name);
  FleetOutput output(settings.json, options.collate, settings.quiet);
  Fleet fleet{args, command, settings, selection, options, PrepareFleet(args, names), nullptr, &output, options.limits};
  fleet.settings.quiet = true;  // no progress bars; notes are collected
  Library library;
  fleet.library = &library;
  const Clock::time_point start = Clock::now();
  if (options.deadlineMs) fleet.limits.runEnd = start + std::chrono::milliseconds(*options.deadlineMs);

  const size_t threads = std::min<size_t>(options.fanout, selection.targets.size());
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool.emplace_back(Worker, std::ref(fleet));
    } catch (const std::system_error&) {
      break;  // the system gives no more threads: the ones running share the work
    }
  }
  if (pool.empty()) Worker(fleet);  // not even one: the main thread works alone (it is prepared)
  for (std::thread& t : pool) t.join();
  // Registrations that could not be ended are left to the library, which
  // ends them as it stops, on this thread: with the shortest limits, not
  // the library's 80 seconds per dead device.
  ShortestTransportLimits();
  if (!output.Finish(MsSince(start))) {
    const std::string line = "kivo: " + output.Problem() + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
      // Nothing more to do.
    }
    return static_cast<int>(Exit::kFile);
  }
  return static_cast<int>(output.RunExit());
}

}  // namespace kivo::cli
