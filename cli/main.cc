// kivo, the command-line tool of KivoLib: parses the command line, starts
// the library and registers the application as the command needs, runs the
// command, ends the registration, and prints the result (text or JSON) or
// the explained failure with its documented exit code.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "credentials.h"
#include "device_run.h"
#include "device_budget.h"
#include "fanout.h"
#include "fanout_options.h"
#include "failure.h"
#include "format.h"
#include "streams.h"
#include "targets.h"
#include "trace.h"

#ifndef KIVO_VERSION
#define KIVO_VERSION "unknown"
#endif

namespace kivo::cli {
namespace {

void PrintText(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Whether the JSON object of a failure can reach standard output; when not,
// the failure is told on standard error as text.
bool JsonOutputUsable() { return !StandardStreamClosed(STDOUT_FILENO) && !std::ferror(stdout); }

void PrintFailure(const Failure& f, const ParsedArgs* args, bool json) {
  if (json && JsonOutputUsable()) {
    json::Value error = json::Value::Object();
    error.Set("code", f.code ? json::Value(*f.code) : json::Value());
    error.Set("name", f.name).Set("message", OneLine(f.what())).Set("exitCode", static_cast<int>(f.exit));
    if (f.networkError) error.Set("networkError", *f.networkError);
    if (f.httpStatus) error.Set("httpStatus", *f.httpStatus);
    if (f.curlCode) error.Set("curlCode", *f.curlCode);
    if (f.tlsVerificationFailed) error.Set("tlsVerificationFailed", true);
    if (!f.timeout.empty()) error.Set("timeout", f.timeout);
    if (!f.deviceStatus.empty()) error.Set("deviceStatus", f.deviceStatus);
    json::Value top = json::Value::Object();
    top.Set("error", error);
    PrintText(stdout, top.Dump() + "\n");
    if (std::fflush(stdout) == 0) return;
  }
  std::string prefix = "kivo";
  if (args != nullptr && args->command != nullptr) prefix += std::string(" ") + args->command->name;
  PrintText(stderr, prefix + ": " + TerminalSafe(f.what()) + "\n");
}

// Prints the result on standard output. A result that cannot be printed is
// a failure, and since the command was carried out all the same the message
// says what it did (the handle of a new block would be lost otherwise).
void PrintResult(const std::string& out, const std::string& done) {
  std::string why;
  if (!out.empty() && StandardStreamClosed(STDOUT_FILENO)) {
    why = "it was closed when kivo started";
  } else {
    PrintText(stdout, out);
    if (std::fflush(stdout) == 0) return;
    why = std::strerror(errno);
  }
  std::string message = "cannot write the result to standard output (" + why + ")";
  if (!done.empty()) message += "; the command was carried out nonetheless: " + done;
  throw FileError(message);
}

// Commands that talk to a device (kivo version asks it for its API
// version); the others work on this machine alone.
bool WorksOnDevices(const CommandSpec& command) {
  return command.needs == Needs::kApplication || command.needs == Needs::kReadingApplication ||
         std::string(command.name) == "version";
}

std::string GroupHelp(const std::string& group) {
  std::string out = "usage: kivo " + group + " SUBCOMMAND ...\n\n";
  for (const CommandSpec& c : Commands()) {
    const std::string name = c.name;
    if (name.compare(0, group.size() + 1, group + " ") != 0) continue;
    out += "  kivo " + name + " " + c.synopsis + "\n      " + c.summary + "\n";
  }
  return out + "\nkivo " + group + " SUBCOMMAND --help tells more.\n";
}

// Ends the process once the command is done and its output written. The
// library has been shut down and every file closed by then; what exit()
// would add is the clean-up of OpenSSL, libcurl, Kerberos and the other
// libraries loaded with them, which frees memory the process is about to
// lose anyway and is a sizeable part of a one-shot command's time. The
// sanitizers' builds exit normally, for their leak and race reports.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIVO_EXIT_NORMALLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIVO_EXIT_NORMALLY 1
#endif
#endif
[[noreturn]] void Leave(int code) {
  std::fflush(nullptr);
#ifdef KIVO_EXIT_NORMALLY
  std::exit(code);
#else
  _exit(code);
#endif
}

int Run(const std::vector<std::string>& words) {
  bool json = false;
  for (const std::string& w : words) {
    if (w == "--") break;
    if (w == "--json") json = true;
  }
  std::unique_ptr<ParsedArgs> args;
  try {
    args = std::make_unique<ParsedArgs>(ParseArgs(words));
    GlobalSettings settings;
    settings.json = args->Flag("json");
    settings.quiet = args->Flag("quiet");
    settings.trace = args->Flag("trace");

    if (args->Flag("version")) {
      PrintText(stdout, "kivo " KIVO_VERSION "\n");
      return 0;
    }
    if (args->help) {
      if (args->command != nullptr) {
        PrintText(stdout, CommandHelp(*args->command));
      } else if (args->Has("help-group")) {
        PrintText(stdout, GroupHelp(args->Value("help-group")));
      } else {
        PrintText(stdout, MainHelp());
      }
      return 0;
    }
    if (args->command == nullptr) throw UsageError("no command given (kivo --help lists the commands)");

    const CommandSpec& command = *args->command;
    // Devices chosen by name, range or list go through the target
    // selection; without them the one device of --url / KIVO_URL.
    std::optional<TargetSelection> selection;
    if (!command.readsSelection && (args->Has("device") || args->Has("targets") || args->Has("targets-file"))) {
      if (!WorksOnDevices(command)) {
        throw UsageError(std::string("kivo ") + command.name + " does not work on a device: give no --device, " +
                         "--targets or --targets-file");
      }
      selection = SelectTargets(*args);
    }
    const FanoutOptions fanout = ReadFanoutOptions(*args, selection && selection->fleet);
    if (settings.trace) InstallTrace();
    if (selection && selection->fleet) return RunFleet(*args, command, settings, *selection, fanout);
    DeviceWork work{*args, command, settings};
    work.connect = [&args] { return BuildConnection(*args); };
    work.identity = [&args] { return BuildIdentity(*args); };
    if (selection) {
      const TargetSelection& one = *selection;
      work.connect = [&one] { return ConnectionFor(one, one.targets.at(0)); };
      work.identity = [&one] { return IdentityFor(one.targets.at(0)); };
    }
    Reply reply;
    {
      std::unique_ptr<Library> library;
      if (command.needs != Needs::kNothing) library = std::make_unique<Library>();
      if (library && selection && !selection->targets.at(0).caFile.empty()) {
        KIVOLIB_SetTransportCaFile(selection->targets.at(0).caFile.c_str());
      }
      work.library = library.get();
      // The time limits, when given, bound this device's work too.
      std::optional<DeviceBudget> budget;
      if (fanout.limits.Any() || fanout.deadlineMs) {
        TimeLimits limits = fanout.limits;
        if (fanout.deadlineMs) limits.runEnd = Clock::now() + std::chrono::milliseconds(*fanout.deadlineMs);
        budget.emplace(limits);
      }
      try {
        reply = RunOnDevice(work);
      } catch (const Failure& f) {
        // A limit that fired because the budget was spent says so.
        throw WithTimeoutCause(f);
      }
    }
    PrintResult(settings.json ? reply.json.Dump() + "\n" : reply.text, reply.done);
    return 0;
  } catch (const Failure& f) {
    PrintFailure(f, args.get(), json);
    return static_cast<int>(f.exit);
  } catch (const std::bad_alloc&) {
    PrintFailure(Failure(Exit::kInternal, "OUT_OF_MEMORY", "kivo ran out of memory"), args.get(), json);
    return static_cast<int>(Exit::kInternal);
  } catch (const std::exception& e) {
    PrintFailure(Failure(Exit::kInternal, "INTERNAL", std::string("unexpected failure: ") + e.what()), args.get(),
                 json);
    return static_cast<int>(Exit::kInternal);
  }
}

}  // namespace
}  // namespace kivo::cli

int main(int argc, char** argv) {
  kivo::cli::GuardStandardStreams();
  const int code = kivo::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
  kivo::cli::Leave(code);
}
