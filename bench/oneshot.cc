// kivo df against curl, one process per run.
#include "oneshot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "soap_envelope.h"

extern char** environ;

namespace kivo::bench {

namespace {

// A file only this user may read, holding text.
void WritePrivate(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    Fail("cannot write " + path);
  }
  ::close(fd);
}

// Runs the program with its output thrown away; the wall time in ms, or a
// failure of the run when it does not exit with 0.
double TimedRun(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const Clock::time_point start = Clock::now();
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) Fail("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) Fail("cannot wait for " + argv[0]);
  }
  const double millis = MicrosSince(start) / 1e3;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(argv[0] + " " + argv.back() + " failed");
  return millis;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

OneShotRow MeasureOneShot(BenchDevice& device, const Scratch& scratch, const std::string& kivo, size_t runs) {
  OneShotRow row;
  row.runs = runs;
  const std::string url = device.RegistrationUrl(RoadKind::kHttp);
  // The credentials as each program takes them from a file: kivo's password
  // file, curl's configuration file.
  const std::string passwordFile = scratch.File("oneshot-password");
  const std::string curlConfig = scratch.File("oneshot-curl.conf");
  WritePrivate(passwordFile, std::string(kPassword) + "\n");
  WritePrivate(curlConfig, std::string("user = \"") + kUser + ":" + kPassword + "\"\n");
  const std::vector<std::string> kivoArgs = {kivo, "--url", url, "--user", kUser, "--password-file", passwordFile,
                                             "df"};
  const bool haveCurl = OnPath("curl");
  if (!haveCurl) row.curlMissing = "curl is not on PATH";

  // Each curl run posts a request of its own (its sequence number is new),
  // signed before the run.
  ApplicationHandle handle = haveCurl ? device.Register(RoadKind::kHttp, "one-shot curl") : nullptr;
  const std::string body = scratch.File("oneshot-request.xml");
  auto curlArgs = [&] {
    std::ofstream(body, std::ios::binary | std::ios::trunc)
        << SoapEnvelope(SignedOperation(handle, Operation::kGetBytesAvailable, 0, 0, nullptr));
    return std::vector<std::string>{"curl", "-s", "-f", "-o", "/dev/null", "-K", curlConfig, "--digest",
                                    "-H", "User-Agent: gSOAP/2.8", "-H", "Content-Type: text/xml; charset=utf-8",
                                    "-H", "Connection: keep-alive", "-H", "Accept-Encoding: gzip,deflate",
                                    "-H", kSoapActionHeader, "-H", "Expect:", "--data-binary", "@" + body, url};
  };

  std::vector<double> kivoTimes, curlTimes;
  TimedRun(kivoArgs);  // the page cache warmed for both
  if (haveCurl) TimedRun(curlArgs());
  for (size_t i = 0; i < runs; ++i) {
    // Taking turns, the first one changing every run.
    for (int k = 0; k < 2; ++k) {
      if ((k + i) % 2 == 0) {
        kivoTimes.push_back(TimedRun(kivoArgs));
      } else if (haveCurl) {
        std::vector<std::string> args = curlArgs();
        curlTimes.push_back(TimedRun(args));
      }
    }
  }
  if (handle != nullptr) KIVOLIB_UnregisterApplication(handle);
  row.kivoMillis = Summarize(kivoTimes);
  row.curlMillis = Summarize(curlTimes);
  return row;
}

}  // namespace kivo::bench
