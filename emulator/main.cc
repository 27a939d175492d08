// kivo-device: the device emulator as a program. Starts every road with the
// options of the command line, prints the bound URLs (and, with a keytab,
// the Kerberos principals), writes the ready file, and then waits for
// signals: SIGINT/SIGTERM stop it cleanly, SIGUSR1 empties the device's
// state without a restart (every device's, when it serves many). Under systemd it reports readiness (sd_notify).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "fleet.h"
#include "program_options.h"
#include "service_notify.h"

#ifndef KIVO_VERSION
#define KIVO_VERSION "unknown"
#endif

namespace {

using kivo::emulator::Fleet;
using kivo::emulator::ProgramOptions;

// Many devices hold many descriptors (a listening socket and a stop pipe
// per road, then the connections); the soft limit is often far below what
// the hard limit allows.
void RaiseDescriptorLimit() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void RemoveFiles(const ProgramOptions& options) {
  if (!options.readyFile.empty()) std::remove(options.readyFile.c_str());
  if (!options.urlList.empty()) std::remove(options.urlList.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ProgramOptions options;
  std::string error;
  if (!kivo::emulator::ParseProgramOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kivo-device: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(kivo::emulator::ProgramUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("kivo-device " KIVO_VERSION);
    return 0;
  }

  // Block the signals before any thread starts, so that every road thread
  // inherits the mask and only sigwait below ever sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (options.devices > 1) RaiseDescriptorLimit();

  std::unique_ptr<Fleet> fleet = Fleet::Start(FleetOf(options, options.emulator), &error);
  if (!fleet && options.providerDirDefaulted && !options.emulator.providerDir.empty()) {
    // The built-in provider directory is usually root's; without it the
    // network roads are still worth serving.
    std::string localError = error;
    kivo::emulator::EmulatorOptions withoutLocal = options.emulator;
    withoutLocal.providerDir.clear();
    fleet = Fleet::Start(FleetOf(options, withoutLocal), &error);
    if (fleet)
      std::fprintf(stderr, "kivo-device: warning: no local channel (%s); use --provider-dir\n", localError.c_str());
  }
  if (!fleet) {
    std::fprintf(stderr, "kivo-device: %s\n", error.c_str());
    return 1;
  }

  std::fputs(fleet->Summary().c_str(), stdout);
  std::fflush(stdout);
  // The URL list first: a reader that waits for the ready file finds it.
  if (!options.urlList.empty() && !kivo::emulator::WriteFileAtomically(options.urlList, fleet->UrlList())) {
    std::fprintf(stderr, "kivo-device: cannot write URL list %s\n", options.urlList.c_str());
    fleet->Stop();
    RemoveFiles(options);
    return 1;
  }
  if (!options.readyFile.empty() &&
      !kivo::emulator::WriteFileAtomically(options.readyFile, fleet->ReadyContent(::getpid()))) {
    std::fprintf(stderr, "kivo-device: cannot write ready file %s\n", options.readyFile.c_str());
    fleet->Stop();
    RemoveFiles(options);
    return 1;
  }
  kivo::emulator::NotifyReady(fleet->Status());

  // The request log exists for tests that inspect it; this program never
  // reads it (--verbose reports through the observer), so it is emptied
  // now and then instead of growing for as long as the program runs.
  const struct timespec logPeriod{60, 0};
  for (;;) {
    int received = sigtimedwait(&signals, nullptr, &logPeriod);
    if (received < 0) {
      if (errno == EAGAIN) fleet->ClearLogs();
      continue;
    }
    if (received == SIGUSR1) {
      fleet->Reset();
      if (options.emulator.verbose) std::fputs("kivo-device: state reset\n", stderr);
      continue;
    }
    break;
  }
  kivo::emulator::NotifyStopping();
  fleet->Stop();
  RemoveFiles(options);
  if (options.emulator.verbose) std::fputs("kivo-device: stopped\n", stderr);
  return 0;
}
