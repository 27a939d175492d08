// Reading passwords: files, environment variables, the terminal.
#include "password_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "format.h"

namespace kivo::cli {
namespace {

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

std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The terminal's settings while echo is off, so that an interrupted prompt
// (Ctrl-C) does not leave the user's terminal without echo.
termios gSavedTerminal{};
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreTerminalAndDie(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

Failure CredentialsError(const std::string& message) { return Failure(Exit::kCredentials, "NO_CREDENTIALS", message); }

std::unique_ptr<SecretLine> ReadPasswordFile(const std::string& path) {
  const std::string shown = TerminalSafe(path);
  // Not blocking: opening a FIFO would wait for a writer before the check
  // below could refuse it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("cannot open the password file " + shown + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    throw FileError("cannot read the password file " + shown + ": " + std::strerror(error));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    throw CredentialsError("the password file " + shown +
                           " is not a regular file (a pipe or device could hang the run or change between reads): "
                           "store the password in a file of its own, mode 0600");
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    close(fd);
    throw CredentialsError("the password file " + shown + " belongs to another user (uid " +
                           std::to_string(st.st_uid) + "), who can read and change it: keep your own copy, mode 0600");
  }
  if ((st.st_mode & 077) != 0) {
    // Any group or other bit: one that may read it learns the password, one
    // that may write it chooses it.
    close(fd);
    const char* who = (st.st_mode & 007) != 0 ? "others" : "its group";
    throw CredentialsError("the password file " + shown + " is open to " + who + " (mode " + Octal(st.st_mode) +
                           "): chmod 600 " + shown);
  }
  auto line = std::make_unique<SecretLine>(kPasswordMax);
  const bool ok = ReadLine(fd, line.get());
  const int error = errno;
  close(fd);
  if (!ok) throw FileError("cannot read the password file " + shown + ": " + std::strerror(error));
  return line;
}

std::unique_ptr<SecretLine> ReadPasswordVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return nullptr;
  const size_t size = std::strlen(value);
  auto line = std::make_unique<SecretLine>(size);
  std::memcpy(line->memory.data(), value, size);
  line->size = size;
  return line;
}

void ForgetEnvironmentPassword(const char* name) {
  if (char* value = std::getenv(name)) Wipe(value, std::strlen(value));
  unsetenv(name);
}

std::unique_ptr<SecretLine> ReadPasswordFromTerminal(const std::string& prompt) {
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
  const std::string shown = TerminalSafe(prompt);
  if (write(STDERR_FILENO, shown.data(), shown.size()) < 0) {
    // Nothing to do: the prompt is a courtesy, reading still works.
  }
  auto line = std::make_unique<SecretLine>(kPasswordMax);
  const bool ok = ReadLine(STDIN_FILENO, line.get());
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

int PasswordStore::Add(const std::string& key, const std::function<std::unique_ptr<SecretLine>()>& read) {
  const int found = Find(key);
  if (found >= 0) return found;
  std::unique_ptr<SecretLine> line = read();
  if (line == nullptr) return -1;
  secrets_.push_back(std::move(line));
  const int index = static_cast<int>(secrets_.size() - 1);
  byKey_[key] = index;
  return index;
}

int PasswordStore::Find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? -1 : it->second;
}

}  // namespace kivo::cli
