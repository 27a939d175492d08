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
#include "secret_memory.h"
#include "text16.h"

namespace kivo::cli {
namespace {

constexpr size_t kPasswordMax = 4096;

std::string OptionOrEnv(const ParsedArgs& args, const char* option, const char* env, const char* fallback = "") {
  if (args.Has(option)) return args.Value(option);
  const char* value = std::getenv(env);
  return value != nullptr ? value : fallback;
}

Failure CredentialsError(const std::string& message) { return Failure(Exit::kCredentials, "NO_CREDENTIALS", message); }

// One line of a password as read, in SecretMemory.
struct SecretLine {
  explicit SecretLine(size_t capacity) : memory(capacity) {}
  SecretMemory memory;
  size_t size = 0;
  const char* data() const { return static_cast<const char*>(memory.data()); }
};

// Reads one line (without its end) from fd into *out, byte by byte so that
// nothing past the line is consumed; false on a read error.
bool ReadLine(int fd, SecretLine* out) {
  char* text = static_cast<char*>(out->memory.data());
  while (out->size < out->memory.size()) {
    const ssize_t n = read(fd, text + out->size, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || text[out->size] == '\n') break;
    ++out->size;
  }
  if (out->size > 0 && text[out->size - 1] == '\r') --out->size;
  return true;
}

void PasswordFromFile(const std::string& path, SecretLine* line) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("cannot open the password file " + path + ": " + std::strerror(errno));
  const bool ok = ReadLine(fd, line);
  const int error = errno;
  close(fd);
  if (!ok) throw FileError("cannot read the password file " + path + ": " + std::strerror(error));
}

// KIVO_PASSWORD, copied out of the environment. The environment stays in
// the process (and any core dump of it) for the whole run, so that
// ForgetEnvironmentPassword wipes it there, while the copy lives only until
// the registration.
std::unique_ptr<SecretLine> PasswordFromEnvironment() {
  char* value = std::getenv("KIVO_PASSWORD");
  if (value == nullptr) return nullptr;
  const size_t size = std::strlen(value);
  auto line = std::make_unique<SecretLine>(size);
  std::memcpy(line->memory.data(), value, size);
  line->size = size;
  return line;
}

void ForgetEnvironmentPassword() {
  if (char* value = std::getenv("KIVO_PASSWORD")) Wipe(value, std::strlen(value));
  unsetenv("KIVO_PASSWORD");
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

void PasswordFromPrompt(const Connection& c, SecretLine* line) {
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
  const bool ok = ReadLine(STDIN_FILENO, line);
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
  // Read last, just before the caller hands it to the library.
  std::unique_ptr<SecretLine> password;
  if (args.Has("password-file")) {
    password = std::make_unique<SecretLine>(kPasswordMax);
    PasswordFromFile(args.Value("password-file"), password.get());
  } else if ((password = PasswordFromEnvironment()) != nullptr) {
    // Taken.
  } else if (isatty(STDIN_FILENO)) {
    password = std::make_unique<SecretLine>(kPasswordMax);
    PasswordFromPrompt(*c, password.get());
  } else {
    throw CredentialsError("no password for user " + c->user +
                           ": set KIVO_PASSWORD, use --password-file FILE, or run kivo from a terminal to be "
                           "asked for it");
  }
  ForgetEnvironmentPassword();
  if (!c->password.Assign(password->data(), password->size)) throw InvalidArgument("the password is not valid UTF-8");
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
