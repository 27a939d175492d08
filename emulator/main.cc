// kivo-device: the device emulator as a program. Starts every road with the
// options of the command line, prints the bound URLs (and, with a keytab,
// the Kerberos principals), writes the ready file, and then waits for
// signals: SIGINT/SIGTERM stop it cleanly, SIGUSR1 empties the device's
// state without a restart. Under systemd it reports readiness (sd_notify).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "emulator.h"
#include "program_options.h"
#include "service_notify.h"

#ifndef KIVO_VERSION
#define KIVO_VERSION "unknown"
#endif

namespace {

using kivo::emulator::Emulator;
using kivo::emulator::ProgramOptions;

// Written to a temporary name and renamed, so that a reader never sees half
// of it.
bool WriteReadyFile(const std::string& path, const std::string& content) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::string ServingSummary(const Emulator& emulator, std::string* readyContent) {
  std::string lines;
  auto add = [&](const char* key, const char* label, const std::string& value) {
    if (value.empty()) return;
    *readyContent += std::string(key) + "=" + value + "\n";
    lines += std::string("kivo-device: ") + label + " " + value + "\n";
  };
  add("HTTP_URL", "serving", emulator.HttpUrl());
  add("HTTPS_URL", "serving", emulator.HttpsUrl());
  if (!emulator.options().keytab.empty()) {
    add("HTTP_PRINCIPAL", "Kerberos principal", emulator.ServicePrincipal(false));
    add("HTTPS_PRINCIPAL", "Kerberos principal", emulator.ServicePrincipal(true));
  }
  add("PRIMARY_SOCKET", "local channel", emulator.PrimarySocketPath());
  add("FALLBACK_SOCKET", "local channel", emulator.FallbackSocketPath());
  *readyContent += "PID=" + std::to_string(::getpid()) + "\n";
  return lines;
}

// The service manager's status line: what serves where.
std::string ServingStatus(const Emulator& emulator) {
  std::string status;
  for (const std::string& where : {emulator.HttpUrl(), emulator.HttpsUrl(), emulator.PrimarySocketPath(),
                                   emulator.FallbackSocketPath()}) {
    if (!where.empty()) status += (status.empty() ? "serving " : ", ") + where;
  }
  return status;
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

  std::unique_ptr<Emulator> emulator = Emulator::Start(options.emulator, &error);
  if (!emulator && options.providerDirDefaulted && !options.emulator.providerDir.empty()) {
    // The built-in provider directory is usually root's; without it the
    // network roads are still worth serving.
    std::string localError = error;
    kivo::emulator::EmulatorOptions withoutLocal = options.emulator;
    withoutLocal.providerDir.clear();
    emulator = Emulator::Start(withoutLocal, &error);
    if (emulator)
      std::fprintf(stderr, "kivo-device: warning: no local channel (%s); use --provider-dir\n", localError.c_str());
  }
  if (!emulator) {
    std::fprintf(stderr, "kivo-device: %s\n", error.c_str());
    return 1;
  }

  std::string ready;
  std::fputs(ServingSummary(*emulator, &ready).c_str(), stdout);
  std::fflush(stdout);
  if (!options.readyFile.empty() && !WriteReadyFile(options.readyFile, ready)) {
    std::fprintf(stderr, "kivo-device: cannot write ready file %s\n", options.readyFile.c_str());
    emulator->Stop();
    return 1;
  }
  kivo::emulator::NotifyReady(ServingStatus(*emulator));

  // The request log exists for tests that inspect it; this program never
  // reads it (--verbose reports through the observer), so it is emptied
  // now and then instead of growing for as long as the program runs.
  const struct timespec logPeriod{60, 0};
  for (;;) {
    int received = sigtimedwait(&signals, nullptr, &logPeriod);
    if (received < 0) {
      if (errno == EAGAIN) emulator->device().Log().Clear();
      continue;
    }
    if (received == SIGUSR1) {
      emulator->device().Reset();
      if (options.emulator.verbose) std::fputs("kivo-device: state reset\n", stderr);
      continue;
    }
    break;
  }
  kivo::emulator::NotifyStopping();
  emulator->Stop();
  if (!options.readyFile.empty()) std::remove(options.readyFile.c_str());
  if (options.emulator.verbose) std::fputs("kivo-device: stopped\n", stderr);
  return 0;
}
