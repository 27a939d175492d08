// The command table and kivo's help texts.
#include <unistd.h>

#include "command.h"
#include "failure.h"
#include "format.h"

namespace kivo::cli {
namespace {

// Wraps a paragraph at 78 columns with the given indent.
std::string Wrap(const std::string& text, size_t indent) {
  std::string out, line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    if (!line.empty() && indent + line.size() + 1 + word.size() > 78) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    pos = end + 1;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

const char kEnvironment[] =
    "  KIVO_URL            the device's URL when --url is not given\n"
    "  KIVO_USER           the user name when --user is not given\n"
    "  KIVO_PASSWORD       the password (else --password-file, else a prompt on a terminal)\n"
    "  KIVO_APP_VENDOR, KIVO_APP_NAME, KIVO_APP_VERSION   the application identity\n"
    "  KIVO_CONFIG         the device configuration when --config is not given\n"
    "  KIVO_CONNECT_TIMEOUT  seconds to make a connection (default 80)\n"
    "  KIVO_TIMEOUT        seconds an exchange may take (default: until 80 s pass without progress);\n"
    "                      both stand in for --connect-timeout and --timeout on several devices\n"
    "  KIVOLIB_CA_FILE     PEM bundle of trusted certificates for https (replaces the system's)\n"
    "  KIVOLIB_CERT_STORE  directory of client certificates (.pem, certificate and key)\n"
    "  KIVOLIB_PROVIDER_DIR  directory of the local device's sockets (default /run/kivolib)\n"
    "  KIVOLIB_SETTINGS_FILE machine-wide settings (default /etc/kivolib/settings)\n";

// "  --name VALUE   help", the help wrapped under itself.
std::string OptionLines(const std::vector<OptionSpec>& options) {
  constexpr size_t kColumn = 24;
  std::string out;
  for (const OptionSpec& o : options) {
    std::string left = std::string("  --") + o.name + (o.metavar != nullptr ? std::string(" ") + o.metavar : "");
    if (left.size() + 2 > kColumn) {
      out += left + "\n";
      left.clear();
    }
    left.append(kColumn - left.size(), ' ');
    out += left + Wrap(o.help, kColumn).substr(kColumn);
  }
  return out;
}

}  // namespace

void Invocation::Note(const std::string& line) const {
  if (notes != nullptr) {
    notes->push_back(line);
    return;
  }
  if (settings.json || settings.quiet) return;
  const std::string s = TerminalSafe(line) + "\n";
  if (write(STDERR_FILENO, s.data(), s.size()) < 0) {
    // A note that cannot be shown changes nothing.
  }
}

bool Invocation::ProgressAllowed() const { return !settings.quiet; }

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> kCommands = [] {
    std::vector<CommandSpec> all;
    for (auto group : {LocalCommands, ApplicationCommands, BlockCommands, DataCommands, GroupCommands,
                       DeviceCommands}) {
      for (CommandSpec& c : group()) all.push_back(std::move(c));
    }
    return all;
  }();
  return kCommands;
}

std::string MainHelp() {
  std::string out =
      "usage: kivo [OPTIONS] COMMAND [ARGUMENTS]\n\n"
      "kivo stores and reads data in the non-volatile storage of a machine's management controller\n"
      "(the device), or of the kivo-device emulator.\n\n"
      "commands:\n";
  for (const CommandSpec& c : Commands()) {
    std::string left = std::string("  ") + c.name;
    if (left.size() < 16) left.append(16 - left.size(), ' ');
    else left += "  ";
    out += left + c.summary + "\n";
  }
  out += "\noptions (for every command):\n" + OptionLines(GlobalOptions());
  out += "\nenvironment:\n";
  out += kEnvironment;
  out +=
      "\nBlocks and groups are named by handle (a number) or by name. Passwords are never taken from the\n"
      "command line. Data goes to standard output, everything else to standard error; with --json, one\n"
      "JSON object goes to standard output, for errors too: {\"error\":{\"code\":..,\"name\":..,\"message\":..}}.\n"
      "On several devices (-d with several names or a group, --targets, --targets-file) kivo works on\n"
      "up to --fanout of them at once and gives one result per device: with --json one JSON Lines record\n"
      "each, then a summary record; in text each output line as \"NAME: line\" on standard output and\n"
      "each failure as \"NAME: error: MESSAGE\" on standard error.\n";
  out += "\nexit codes:\n" + ExitCodeTable();
  out += "\nkivo COMMAND --help tells more about a command; kivo decode CODE explains a result code.\n";
  return out;
}

std::string CommandHelp(const CommandSpec& c) {
  std::string out = std::string("usage: kivo ") + c.name + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis + "\n\n" +
                    Wrap(std::string(c.summary) + ".", 0);
  if (c.details[0] != '\0') out += "\n" + Wrap(c.details, 0);
  if (!c.options.empty()) out += "\noptions:\n" + OptionLines(c.options);
  out += "\nThe options of every command (--url, --user, --json, ...) are listed by kivo --help.\n";
  return out;
}

}  // namespace kivo::cli
