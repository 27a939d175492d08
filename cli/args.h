// kivo's command line: global options (anywhere), a command of one or two
// words, the command's own options (after its name) and its arguments.
// "--name value" and "--name=value" are the same; "--" ends the options.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kivo::cli {

struct OptionSpec {
  const char* name;     // without the dashes
  const char* metavar;  // null for a flag
  const char* help;
};

struct CommandSpec;

struct ParsedArgs {
  const CommandSpec* command = nullptr;  // null: no command given
  std::vector<std::string> arguments;    // after the command words
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;

  bool Flag(const std::string& name) const { return flags.count(name) != 0; }
  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = "") const;
};

// The options every command takes.
const std::vector<OptionSpec>& GlobalOptions();

// Parses argv (without argv[0]). Throws Failure (usage) with a message that
// says what is wrong; refuses any attempt to pass a password.
ParsedArgs ParseArgs(const std::vector<std::string>& argv);

}  // namespace kivo::cli
