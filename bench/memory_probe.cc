// The memory-per-session measurement with the emulator in a child process.
#include "memory_probe.h"

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_device.h"
#include "bench_support.h"
#include "emulator.h"

namespace kivo::bench {

namespace {

size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The child: an emulator on loopback that serves until the parent closes
// the stop pipe (or dies). Writes its URL to the ready pipe first.
[[noreturn]] void ServeUntilStopped(const Scratch& scratch, int ready, int stop) {
  std::string url;
  {
    BenchDevice device(scratch, false, "");
    url = device.RegistrationUrl(RoadKind::kHttp) + "\n";
    if (write(ready, url.data(), url.size()) != static_cast<ssize_t>(url.size())) _exit(1);
    close(ready);
    char byte;
    while (read(stop, &byte, 1) > 0) {
    }
  }
  _exit(0);
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace

MemoryFigures MeasureSessionMemory(size_t sessions) {
  Scratch scratch;
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) Fail("pipe");
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    close(ready[0]);
    close(stop[1]);
    ServeUntilStopped(scratch, ready[1], stop[0]);
  }
  close(ready[1]);
  close(stop[0]);
  const std::string url = ReadLine(ready[0]);
  close(ready[0]);
  if (url.empty()) Fail("the emulator child did not start");

  uint32_t major = 2, minor = 0, revision = 0;
  Check(KIVOLIB_Initialize(&major, &minor, &revision), "KIVOLIB_Initialize");
  Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
  static const std::u16string user(kUser, kUser + sizeof kUser - 1);
  static const std::u16string password(kPassword, kPassword + sizeof kPassword - 1);
  std::vector<ApplicationHandle> handles;
  std::vector<double> times;
  auto registerOne = [&](const std::string& tag) {
    Identity identity(tag);
    ApplicationHandle handle = nullptr;
    const Clock::time_point start = Clock::now();
    Check(KIVOLIB_RegisterApplicationEx(&handle, user.c_str(), password.c_str(), url.c_str(), nullptr,
                                        identity.id1(), identity.id2(), identity.id3(), nullptr),
          "KIVOLIB_RegisterApplicationEx");
    times.push_back(MicrosSince(start));
    handles.push_back(handle);
  };
  // Warm-up: the Digest session, the connection and every cache exist
  // before the count starts.
  for (int i = 0; i < 3; ++i) registerOne("warm-up " + std::to_string(i));
  times.clear();
  malloc_trim(0);
  const size_t heapBefore = HeapInUse();
  const size_t residentBefore = ResidentBytes();
  for (size_t i = 0; i < sessions; ++i) registerOne("session " + std::to_string(i));
  const size_t heapAfter = HeapInUse();
  const size_t residentAfter = ResidentBytes();

  for (ApplicationHandle handle : handles) KIVOLIB_UnregisterApplication(handle);
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  close(stop[1]);
  int status = 0;
  waitpid(child, &status, 0);

  MemoryFigures figures;
  figures.sessions = sessions;
  const double n = static_cast<double>(sessions);
  figures.heapBytesPerSession = (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / n;
  figures.residentBytesPerSession = (static_cast<double>(residentAfter) - static_cast<double>(residentBefore)) / n;
  figures.registrationMicros = Summarize(times).median;
  return figures;
}

}  // namespace kivo::bench
