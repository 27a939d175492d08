// The kivo-device program's command line: every option, its default, and
// how it becomes EmulatorOptions. Secrets never come from the command line:
// the password is read from a file or from KIVO_DEVICE_PASSWORD.
#pragma once

#include <string>

#include "emulator.h"

namespace kivo::emulator {

struct ProgramOptions {
  EmulatorOptions emulator;
  std::string readyFile;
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

// The --help text.
std::string ProgramUsage();

}  // namespace kivo::emulator
