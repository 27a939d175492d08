// The kivo-device program's command line: every option, its default, and
// how it becomes EmulatorOptions. Secrets never come from the command line:
// the password is read from a file or from KIVO_DEVICE_PASSWORD.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "emulator.h"
#include "fleet.h"

namespace kivo::emulator {

struct ProgramOptions {
  EmulatorOptions emulator;
  std::string readyFile;
  std::string urlList;  // --url-list: one URL per device and line
  // Many devices (--devices, --port-per-device, --listen-list, --state-dir,
  // --fault); a fleet of one by default.
  size_t devices = 1;
  bool portPerDevice = false;
  std::vector<std::string> listenList;
  std::string stateDir;
  std::vector<FleetFault> faults;
  bool help = false;
  bool version = false;
  // The provider directory came from the built-in default (neither
  // --provider-dir nor KIVOLIB_PROVIDER_DIR): a directory the program cannot
  // use then only costs the local channel, with a warning.
  bool providerDirDefaulted = false;
};

// Parses argv. False with *error set on a bad option or value. Reads the
// password file when one is named.
bool ParseProgramOptions(int argc, char** argv, ProgramOptions* options, std::string* error);

// The fleet that the options describe, emulator as its base.
FleetOptions FleetOf(const ProgramOptions& options, const EmulatorOptions& emulator);

// The --help text.
std::string ProgramUsage();

}  // namespace kivo::emulator
