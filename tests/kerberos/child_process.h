// Programs the Kerberos tests run: the realm's tools (kdb5_util,
// kadmin.local, kinit, klist), its KDC and the kivo-device program. Each is
// started from an argument vector, never through a shell, with stdin from
// /dev/null (a tool that would prompt reads end of file instead of hanging)
// and its output appended to a log file of the test's own directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivo::test {

// Full path of a program: PATH, then the system directories that PATH of a
// non-root user often lacks (kdb5_util and krb5kdc live in /usr/sbin).
// Empty when it is not installed.
std::string FindProgram(const std::string& name);

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // Stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a full path) with the current environment. False with
  // *error set when it cannot be started.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath, std::string* error);
  // Still running (not yet reaped)?
  bool Running();
  // Waits at most timeoutMillis for the exit; the exit status, 128 + signal
  // for a killed program, or -1 on timeout (the program is then still
  // running).
  int Wait(int timeoutMillis);
  // SIGTERM, then SIGKILL when it has not ended within two seconds; reaps
  // it. Only this object's own child is signalled.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a program to its end (at most timeoutMillis, then it is stopped).
// True when it exited with 0; otherwise *error says how it ended and quotes
// the end of its log.
bool RunProgram(const std::vector<std::string>& argv, const std::string& logPath, std::string* error,
                int timeoutMillis = 20000);

// The last bytes of a file, for failure messages.
std::string FileTail(const std::string& path, size_t bytes = 800);

}  // namespace kivo::test
