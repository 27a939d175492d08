// One device's sequence, the same whether kivo works on one device or a
// fleet worker thread works on one of many: register when the command needs
// it, run the command, end the registration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command.h"

namespace kivo::cli {

struct DeviceWork {
  const ParsedArgs& args;
  const CommandSpec& command;
  GlobalSettings settings;
  Library* library = nullptr;
  // The device's connection and the identity to register with; connect is
  // also what commands that talk to the device without registering use.
  std::function<std::unique_ptr<Connection>()> connect{};
  std::function<Identity()> identity{};
  // A fleet run's shared input and this device's output file, or none.
  const FleetInput* fleet = nullptr;
  std::string outputFile{};
  // Where notes go instead of standard error (a fleet worker), or null.
  std::vector<std::string>* notes = nullptr;
};

// Throws the command's (or the registration's) Failure. A registration that
// could not be ended after the command succeeded is only a note: the device
// ends it after its idle timeout anyway.
Reply RunOnDevice(const DeviceWork& work);

}  // namespace kivo::cli
