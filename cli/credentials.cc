// Target, credentials and identity of a kivo run.
#include "credentials.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device_words.h"
#include "failure.h"

namespace kivo::cli {
namespace {

constexpr size_t kPasswordMax = 4096;

std::string OptionOrEnv(const ParsedArgs& args, const char* option, const char* env, const char* fallback = "") {
  if (args.Has(option)) return args.Value(option);
  const char* value = std::getenv(env);
  return value != nullptr ? value : fallback;
}

Failure CredentialsError(const std::string& message) { return Failure(Exit::kCredentials, "NO_CREDENTIALS", message); }

// Reads one line (without its end) from fd into *out; false on a read error.
bool ReadLine(int fd, std::string* out) {
  char c;
  while (out->size() < kPasswordMax) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || c == '\n') break;
    out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

std::string PasswordFromFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open the password file " + path + ": " + std::strerror(errno));
  std::string line;
  const bool ok = ReadLine(fd, &line);
  const int error = errno;
  close(fd);
  if (!ok) throw FileError("cannot read the password file " + path + ": " + std::strerror(error));
  return line;
}

// A URL with user information ("http://NAME:PASSWORD@HOST:PORT/...") puts
// the password where --password would: in the process list and the shell
// history. It is refused the same way, and the URL is not repeated, so the
// password does not reach the screen or a log either.
void RefuseUserInfo(const std::string& url, const char* source) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.find('@', start);
  if (at == std::string::npos || (end != std::string::npos && at > end)) return;
  throw UsageError(std::string("the URL of ") + source +
                   " carries user information (NAME:PASSWORD@ before the host); kivo takes no credentials from a "
                   "URL, as other users can read it in the process list and it stays in the shell history.\n  Give "
                   "the URL without it, the user name with --user NAME (or KIVO_USER) and the password by "
                   "KIVO_PASSWORD, --password-file FILE or at the prompt.");
}

// Asks on the terminal with echo off; the terminal's settings come back on
// every path.
// The terminal's settings while echo is off, so that an interrupted prompt
// (Ctrl-C) does not leave the user's terminal without echo.
termios gSavedTerminal{};
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string PasswordFromPrompt(const Connection& c) {
  // Echo goes off before the prompt shows, so nothing typed after the prompt
  // is ever echoed; what was typed ahead is kept.
  const bool haveTerm = tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0;
  struct sigaction previous[sizeof kPromptSignals / sizeof kPromptSignals[0]];
  if (haveTerm) {
    struct sigaction restore {};
    restore.sa_handler = RestoreTerminalAndDie;
    for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; ++i) {
      sigaction(kPromptSignals[i], &restore, &previous[i]);
    }
    termios quiet = gSavedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  const std::string prompt = "Password for " + c.user + " at " + c.url + ": ";
  if (write(STDERR_FILENO, prompt.data(), prompt.size()) < 0) {
    // Nothing to do: the prompt is a courtesy, reading still works.
  }
  std::string line;
  const bool ok = ReadLine(STDIN_FILENO, &line);
  if (haveTerm) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    for (size_t i = 0; i < sizeof kPromptSignals / sizeof kPromptSignals[0]; ++i) {
      sigaction(kPromptSignals[i], &previous[i], nullptr);
    }
  }
  if (write(STDERR_FILENO, "\n", 1) < 0) {
    // As above.
  }
  if (!ok) throw CredentialsError("could not read the password from the terminal");
  return line;
}

}  // namespace

std::unique_ptr<Connection> BuildConnection(const ParsedArgs& args) {
  auto c = std::make_unique<Connection>();
  c->url = OptionOrEnv(args, "url", "KIVO_URL");
  RefuseUserInfo(c->url, args.Has("url") ? "--url" : "KIVO_URL");
  c->user = OptionOrEnv(args, "user", "KIVO_USER");
  c->kerberos = args.Flag("kerberos");
  c->certPath = args.Value("cert");
  c->certName = args.Value("cert-name");
  if (!Utf8ToUtf16(c->user, &c->user16)) throw InvalidArgument("the user name is not valid UTF-8");

  if (c->kerberos || !c->certPath.empty() || !c->certName.empty()) {
    c->hasOptions = true;
    c->options.useKerberos = c->kerberos ? 1 : 0;
    c->options.clientCertificate = c->certPath.empty() ? nullptr : c->certPath.c_str();
    c->options.clientCertificateName = c->certName.empty() ? nullptr : c->certName.c_str();
  }
  if (c->url.empty()) return c;  // the local device takes no credentials

  if (c->kerberos) {
    if (!c->user.empty()) {
      throw CredentialsError("--kerberos logs on as the current Kerberos user: give no --user (and unset KIVO_USER)");
    }
    return c;
  }
  if (c->user.empty()) {
    throw CredentialsError("the device at " + c->url +
                           " needs a user name: give --user NAME or set KIVO_USER (the password then comes from "
                           "KIVO_PASSWORD, --password-file or a prompt)");
  }
  std::string password;
  if (args.Has("password-file")) {
    password = PasswordFromFile(args.Value("password-file"));
  } else if (const char* env = std::getenv("KIVO_PASSWORD")) {
    password = env;
  } else if (isatty(STDIN_FILENO)) {
    password = PasswordFromPrompt(*c);
  } else {
    throw CredentialsError("no password for user " + c->user +
                           ": set KIVO_PASSWORD, use --password-file FILE, or run kivo from a terminal to be "
                           "asked for it");
  }
  if (!c->password.Assign(&password)) throw InvalidArgument("the password is not valid UTF-8");
  return c;
}

Identity BuildIdentity(const ParsedArgs& args) {
  Identity id;
  id.vendor = OptionOrEnv(args, "app-vendor", "KIVO_APP_VENDOR", "kivolib");
  id.name = OptionOrEnv(args, "app-name", "KIVO_APP_NAME", "kivo");
  id.version = OptionOrEnv(args, "app-version", "KIVO_APP_VERSION", "1");
  const std::pair<const char*, const std::string*> fields[] = {
      {"app-vendor", &id.vendor}, {"app-name", &id.name}, {"app-version", &id.version}};
  for (const auto& f : fields) {
    std::u16string wide;
    if (!Utf8ToUtf16(*f.second, &wide)) throw InvalidArgument(std::string("--") + f.first + " is not valid UTF-8");
    if (f.second->size() > kIdentityLimit) {
      throw InvalidArgument(std::string("--") + f.first + " has " + std::to_string(f.second->size()) +
                            " bytes; identity strings may have at most 64 UTF-8 bytes");
    }
  }
  return id;
}

}  // namespace kivo::cli
