// The shape of a kivo command: its name, help and options, what it needs
// from the library, and the function that carries it out. A command returns
// a Reply with both renderings of its result (JSON and text); main() prints
// the one the user asked for, so the two can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "json.h"
#include "session.h"

namespace kivo::cli {

struct GlobalSettings {
  bool json = false;
  bool quiet = false;
  bool trace = false;
};

struct Reply {
  json::Value json = json::Value::Object();
  std::string text;  // for standard output, text mode; may be empty
  // What the command did that outlives it ("block 7 \"notes\" was created"),
  // for a run whose result then cannot be printed; may be empty.
  std::string done;
};

enum class Needs {
  kNothing,      // works offline
  kLibrary,      // the library started, the thread prepared
  kApplication,  // and the application registered
  kReadingApplication,  // registered for a command that only reads and asks: a
                        // registration the device dropped is renewed once
};

// What a run on several devices prepares once, in the main thread, for the
// command on every device (PrepareFleet).
struct FleetInput {
  // kivo write: the data, read once (standard input cannot be read once
  // per device).
  std::vector<uint8_t> data;
  bool hasData = false;
  // kivo read --output-dir: one file per target, in the targets' order.
  std::vector<std::string> outputFiles;
};

struct Invocation {
  const ParsedArgs& args;
  GlobalSettings settings;
  Library* library = nullptr;
  Application* app = nullptr;
  // Builds the connection of the device the command works on (for commands
  // that talk to the device without registering): from the options and
  // environment, or in a fleet run the target's own.
  std::function<std::unique_ptr<Connection>(const ParsedArgs&)> connect{};
  // In a fleet run: what the main thread prepared, and this target's file
  // of kivo read --output-dir (else empty).
  const FleetInput* fleet = nullptr;
  std::string outputFile{};
  // Where notes go instead of standard error (a fleet run's workers never
  // write to the terminal), or null.
  std::vector<std::string>* notes = nullptr;

  // A line for the user on standard error (not in --json or --quiet mode).
  void Note(const std::string& line) const;
  // Whether a progress bar may be drawn.
  bool ProgressAllowed() const;
};

struct CommandSpec {
  const char* name;      // "alloc", "group add"
  const char* synopsis;  // arguments, e.g. "NAME --size SIZE"
  const char* summary;   // one line for the command list
  const char* details;   // more for --help; may be ""
  std::vector<OptionSpec> options;
  size_t minArgs;
  size_t maxArgs;
  Needs needs;
  Reply (*run)(Invocation&);
};

// Every command, in the order of the help text.
const std::vector<CommandSpec>& Commands();

// The command groups (defined by the commands_*.cc files).
std::vector<CommandSpec> LocalCommands();
std::vector<CommandSpec> ApplicationCommands();
std::vector<CommandSpec> BlockCommands();
std::vector<CommandSpec> DataCommands();
std::vector<CommandSpec> GroupCommands();

// The work of a fleet run that is done once before any device is asked:
// reads kivo write's input, checks and names kivo read's output files
// (targets: the targets' names). Throws Failure (usage, file).
FleetInput PrepareFleet(const ParsedArgs& args, const std::vector<std::string>& targets);

// Help texts.
std::string MainHelp();
std::string CommandHelp(const CommandSpec& command);

constexpr size_t kAnyCount = static_cast<size_t>(-1);

}  // namespace kivo::cli
