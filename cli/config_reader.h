// The TOML reader as a module of its own: kivo loads it, and Debian's
// libtomlplusplus.so with it, only in a run that reads devices.toml. Most
// runs read none, and mapping and relocating that library at every start
// cost each of them about half a millisecond.
#pragma once

#include <string>

#include "device_config.h"

namespace kivo::cli {

// The module's one entry, exported under this name. Parses text as
// ParseDeviceConfig does, into *out: 0 on success; 1 when the text is
// refused (*kind and *message are the ConfigError's); 2 when memory ran out.
// Nothing is thrown across it.
constexpr char kConfigReaderEntry[] = "kivo_cli_read_device_config";
using ConfigReaderEntry = int (*)(const std::string& text, const std::string& path, DeviceConfig* out, int* kind,
                                  std::string* message) noexcept;

}  // namespace kivo::cli
