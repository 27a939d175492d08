// The words of kivo's exit codes and the failures kivo finds itself.
#include "failure.h"

namespace kivo::cli {

const char* ExitName(Exit exit) {
  switch (exit) {
    case Exit::kOk:
      return "success";
    case Exit::kUsage:
      return "the command line is wrong";
    case Exit::kInvalidArgument:
      return "a value was refused (by kivo, the library or the device)";
    case Exit::kNotFound:
      return "no such block, group or application";
    case Exit::kCredentials:
      return "authentication, credentials or certificate";
    case Exit::kNetwork:
      return "the device could not be reached over the network";
    case Exit::kDeviceRefused:
      return "the device refused the operation";
    case Exit::kLocalChannel:
      return "no target, or the local channel failed";
    case Exit::kInternal:
      return "the library or kivo failed";
    case Exit::kFile:
      return "a local file could not be read or written";
    case Exit::kSomeFailed:
      return "several devices: some succeeded, some failed (see each device's record)";
    case Exit::kNoneSucceeded:
      return "several devices: none succeeded";
  }
  return "";
}

const char* ExitClass(Exit exit) {
  switch (exit) {
    case Exit::kOk:
      return "ok";
    case Exit::kUsage:
      return "usage";
    case Exit::kInvalidArgument:
      return "invalid-argument";
    case Exit::kNotFound:
      return "not-found";
    case Exit::kCredentials:
      return "credentials";
    case Exit::kNetwork:
      return "network";
    case Exit::kDeviceRefused:
      return "device-refused";
    case Exit::kLocalChannel:
      return "local-channel";
    case Exit::kInternal:
      return "internal";
    case Exit::kFile:
      return "file";
    case Exit::kSomeFailed:
      return "some-failed";
    case Exit::kNoneSucceeded:
      return "none-succeeded";
  }
  return "internal";
}

std::string ExitCodeTable() {
  std::string table;
  for (int i = 0; i <= static_cast<int>(Exit::kNoneSucceeded); ++i) {
    table += "  " + std::to_string(i) + (i < 10 ? "  " : " ") + ExitName(static_cast<Exit>(i)) + "\n";
  }
  return table;
}

std::string OneLine(std::string text) {
  for (size_t pos; (pos = text.find("\n  ")) != std::string::npos;) text.replace(pos, 3, " ");
  return text;
}

Failure UsageError(const std::string& message) { return Failure(Exit::kUsage, "USAGE", message); }
Failure InvalidArgument(const std::string& message) { return Failure(Exit::kInvalidArgument, "INVALID_ARGUMENT", message); }
Failure NotFound(const std::string& message) { return Failure(Exit::kNotFound, "NOT_FOUND", message); }
Failure FileError(const std::string& message) { return Failure(Exit::kFile, "FILE_ERROR", message); }

}  // namespace kivo::cli
