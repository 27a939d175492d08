// How a kivo command fails: a Failure carries the exit code, the result code
// (when the library or the device produced one), a name and a message that
// tells the user what happened and what to do. Commands throw it; main()
// prints it (text on standard error, or the JSON error object) and exits.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kivo::cli {

// The documented exit codes of kivo (--help, kivo(1), docs/result-codes.md).
enum class Exit : int {
  kOk = 0,
  kUsage = 1,            // the command line is wrong
  kInvalidArgument = 2,  // a value was refused (by kivo, the library or the device)
  kNotFound = 3,         // no such block, group, application or file
  kCredentials = 4,      // authentication, credentials, certificates
  kNetwork = 5,          // the device could not be reached over the network
  kDeviceRefused = 6,    // the device refused the operation
  kLocalChannel = 7,     // no target, or the local channel failed
  kInternal = 8,         // the library or kivo itself failed
  kFile = 9,             // a local file could not be read or written
  // A run on several devices (a fleet run): its per-device records tell
  // what failed where.
  kSomeFailed = 10,      // some devices succeeded, some failed
  kNoneSucceeded = 11,   // every device failed
};

struct Failure : std::runtime_error {
  Failure(Exit exitCode, std::string errorName, std::string text)
      : std::runtime_error(text), exit(exitCode), name(std::move(errorName)) {}

  Exit exit;
  std::optional<uint32_t> code;          // result code, when there is one
  std::string name;                      // KIVOLIB_STATUS_..., DEVICE_STATUS or a kivo name (USAGE, ...)
  std::optional<uint32_t> networkError;  // detail of a 4103
  // What the transport saw of a failed HTTP exchange, when it told.
  std::optional<uint32_t> httpStatus;
  std::optional<uint32_t> curlCode;
  bool tlsVerificationFailed = false;
  // "connect", "total", "idle", or in a run with a time budget "device"
  // (--timeout spent) and "deadline" (--deadline passed); empty: no limit.
  std::string timeout;
  std::string deviceStatus;              // kivo-device's name for a device status, when it has one
};

// A few words for an exit code ("device refused").
const char* ExitName(Exit exit);
// One stable word for an exit code, for JSON records ("network",
// "device-refused").
const char* ExitClass(Exit exit);
// The whole mapping, one "  N  words" line per code, for the help text.
std::string ExitCodeTable();

// A failure's message on one line: its indented continuation lines joined.
std::string OneLine(std::string message);

// Failures that kivo finds itself.
Failure UsageError(const std::string& message);
Failure InvalidArgument(const std::string& message);
Failure NotFound(const std::string& message);
Failure FileError(const std::string& message);

}  // namespace kivo::cli
