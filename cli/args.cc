// Parsing kivo's command line against the command table.
#include "args.h"

#include "command.h"
#include "failure.h"

namespace kivo::cli {
namespace {

const OptionSpec* FindOption(const std::vector<OptionSpec>& options, const std::string& name) {
  for (const OptionSpec& o : options) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// A password on the command line is visible to every user of the machine in
// the process list and stays in the shell's history, so no spelling of such
// an option is accepted.
void RefusePassword(const std::string& name) {
  static const char* const kNames[] = {"password", "passwd", "pass", "pw", "pwd", "p"};
  for (const char* n : kNames) {
    if (name == n) {
      throw UsageError(
          "passwords are never taken from the command line: other users can read it in the process list and it "
          "stays in the shell history.\n  Set KIVO_PASSWORD, use --password-file FILE, or run kivo from a "
          "terminal and type it at the prompt.");
    }
  }
}

bool IsCommandGroup(const std::string& word) {
  const std::string prefix = word + " ";
  for (const CommandSpec& c : Commands()) {
    if (std::string(c.name).compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

std::string SubcommandList(const std::string& group) {
  std::string list;
  const std::string prefix = group + " ";
  for (const CommandSpec& c : Commands()) {
    const std::string n = c.name;
    if (n.compare(0, prefix.size(), prefix) == 0) list += (list.empty() ? "" : ", ") + n.substr(prefix.size());
  }
  return list;
}

std::string CountWords(size_t n) { return n == 1 ? "1 argument" : std::to_string(n) + " arguments"; }

}  // namespace

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

const std::vector<OptionSpec>& GlobalOptions() {
  static const std::vector<OptionSpec> kOptions = {
      {"url", "URL", "the device's storage service (else $KIVO_URL), e.g. http://HOST:16992/StorageService"},
      {"user", "NAME", "user name for the device (else $KIVO_USER)"},
      {"password-file", "FILE", "read the password from the first line of FILE (else $KIVO_PASSWORD, else a prompt)"},
      {"cert", "FILE", "client certificate: a PEM file with certificate and key"},
      {"cert-name", "NAME", "client certificate from your store with this display name"},
      {"device", "NAMES", "work on these devices and groups of the configuration, comma-separated (short: -d)"},
      {"targets", "HOSTS", "work on these hosts: names, host ranges (bmc[001-250].lab.example), URLs, comma-separated"},
      {"targets-file", "FILE", "work on the targets listed in FILE, one a line (# comments; - reads standard input)"},
      {"config", "FILE", "the device configuration (else $KIVO_CONFIG, else ~/.config/kivo/devices.toml)"},
      {"host-uuid", "UUID", "register with this host identifier, in the form kivo host-id prints"},
      {"kerberos", nullptr, "log on as the current Kerberos user (no user name or password)"},
      {"app-vendor", "TEXT", "application identity, first string (else $KIVO_APP_VENDOR, default \"kivolib\")"},
      {"app-name", "TEXT", "application identity, second string (else $KIVO_APP_NAME, default \"kivo\")"},
      {"app-version", "TEXT", "application identity, third string (else $KIVO_APP_VERSION, default \"1\")"},
      {"json", nullptr, "machine-readable output: one JSON object on standard output, errors included"},
      {"quiet", nullptr, "no progress bar and no notes on standard error"},
      {"trace", nullptr, "print every exchange with the device on standard error"},
      // Several devices in one run: how far to fan out, the time limits and
      // retries of each device, and the output.
      {"fanout", "N", "on several devices: work on at most N at once (1..1024, default 64)"},
      {"connect-timeout", "SECS", "limit for each connection to a device (else KIVO_CONNECT_TIMEOUT; several devices: default 10)"},
      {"timeout", "SECS", "limit for all of one device's work, retries included (else KIVO_TIMEOUT; several devices: default 60)"},
      {"deadline", "SECS", "limit for the whole run; devices not done by then fail as \"deadline\""},
      {"retry", "N", "run a device's work again up to N times after a failure that changed nothing (default 0)"},
      {"collate", nullptr, "several devices, text output: at the end, one block per distinct output (also -C)"},
      {"help", nullptr, "show help (for a command: kivo COMMAND --help)"},
      {"version", nullptr, "print kivo's version and exit"},
  };
  return kOptions;
}

ParsedArgs ParseArgs(const std::vector<std::string>& argv) {
  ParsedArgs r;
  std::string group;  // first word of a two-word command, while the second is awaited
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      if (a == "-h") {
        r.help = true;
        continue;
      }
      if (a == "-q") {
        r.flags.insert("quiet");
        continue;
      }
      if (a == "-C") {
        r.flags.insert("collate");
        continue;
      }
      if (a == "-d") {
        if (i + 1 >= argv.size()) throw UsageError("-d needs a value (NAMES)");
        r.values["device"] = argv[++i];
        continue;
      }
      std::string name = a.compare(0, 2, "--") == 0 ? a.substr(2) : a.substr(1);
      std::string value;
      const size_t eq = name.find('=');
      const bool inlineValue = eq != std::string::npos;
      if (inlineValue) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      RefusePassword(name);
      if (a.compare(0, 2, "--") != 0) throw UsageError("unknown option " + a + " (see kivo --help)");
      const OptionSpec* option = FindOption(GlobalOptions(), name);
      if (option == nullptr && r.command != nullptr) option = FindOption(r.command->options, name);
      if (option == nullptr) {
        if (r.command != nullptr) {
          throw UsageError("unknown option --" + name + " for kivo " + r.command->name + " (see kivo " +
                           r.command->name + " --help)");
        }
        throw UsageError("unknown option --" + name +
                         " (a command's own options come after its name; see kivo --help)");
      }
      if (name == "help") {
        r.help = true;
        continue;
      }
      if (option->metavar != nullptr) {
        if (!inlineValue) {
          if (i + 1 >= argv.size()) throw UsageError("--" + name + " needs a value (" + option->metavar + ")");
          value = argv[++i];
        }
        r.values[name] = value;
      } else {
        if (inlineValue) throw UsageError("--" + name + " takes no value");
        r.flags.insert(name);
      }
      continue;
    }
    if (r.command != nullptr) {
      r.arguments.push_back(a);
    } else if (!group.empty()) {
      r.command = FindCommand(group + " " + a);
      if (r.command == nullptr) {
        throw UsageError("unknown command kivo " + group + " " + a + "; kivo " + group + " takes " +
                         SubcommandList(group));
      }
    } else if ((r.command = FindCommand(a)) == nullptr) {
      if (!IsCommandGroup(a)) throw UsageError("unknown command \"" + a + "\" (kivo --help lists the commands)");
      group = a;
    }
  }
  if (r.command == nullptr && !group.empty() && !r.help) {
    throw UsageError("kivo " + group + " needs one of: " + SubcommandList(group));
  }
  if (r.command == nullptr && !group.empty()) r.values["help-group"] = group;
  if (r.command != nullptr && !r.help) {
    const size_t n = r.arguments.size();
    if (n < r.command->minArgs || n > r.command->maxArgs) {
      std::string expected;
      if (r.command->minArgs == r.command->maxArgs) {
        expected = CountWords(r.command->minArgs);
      } else if (r.command->maxArgs == kAnyCount) {
        expected = "at least " + CountWords(r.command->minArgs);
      } else {
        expected = std::to_string(r.command->minArgs) + " to " + CountWords(r.command->maxArgs);
      }
      throw UsageError("kivo " + std::string(r.command->name) + " takes " + expected + ", got " +
                       std::to_string(n) + "\n  usage: kivo " + r.command->name + " " + r.command->synopsis);
    }
  }
  return r;
}

}  // namespace kivo::cli
