// Fuzz target: the device configuration (cli/device_config.h), devices.toml
// as the TOML library reads it and kivo checks it.
//
// The input is the file's text. Reading must never crash and refuse only
// with a ConfigError that names the file; what it accepts must hold what
// the checks promise: plain names, no name meaning two things, every group
// member defined, and no group containing itself (so the walk over a
// group's members, GroupsOf, ends).
#include <cstdint>
#include <set>
#include <string>

#include "device_config.h"
#include "host_range.h"
#include "support/check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo::cli;
  const std::string text(reinterpret_cast<const char*>(data), size);
  DeviceConfig config;
  try {
    config = ParseDeviceConfig(text, "fuzz.toml");
  } catch (const ConfigError& e) {
    FUZZ_CHECK(std::string(e.what()).compare(0, 10, "fuzz.toml:") == 0, "message: %s", e.what());
    return 0;
  }
  std::set<std::string> names;
  for (const DeviceEntry& d : config.devices) {
    FUZZ_CHECK(ValidHostName(d.name, nullptr), "device \"%s\"", d.name.c_str());
    FUZZ_CHECK(names.insert(d.name).second, "device \"%s\" twice", d.name.c_str());
    FUZZ_CHECK(d.IsRange() == !d.hosts.empty(), "range entry \"%s\" without hosts", d.name.c_str());
    FUZZ_CHECK(config.FindDevice(d.name) == &d, "lookup of \"%s\"", d.name.c_str());
  }
  for (const GroupEntry& g : config.groups) {
    FUZZ_CHECK(names.insert(g.name).second, "group \"%s\" is also a device", g.name.c_str());
    for (const std::string& m : g.members) {
      FUZZ_CHECK(config.FindDevice(m) || config.FindGroup(m) || config.FindHost(m), "member \"%s\"", m.c_str());
    }
  }
  for (const DeviceEntry& d : config.devices) {
    for (const std::string& h : d.hosts) FUZZ_CHECK(config.FindHost(h) == &d, "host \"%s\"", h.c_str());
    config.GroupsOf(d.name);
  }
  return 0;
}
