// The entry of the TOML reader module (see config_reader.h).
#include <new>
#include <type_traits>

#include "config_reader.h"

extern "C" __attribute__((visibility("default"))) int kivo_cli_read_device_config(const std::string& text,
                                                                                   const std::string& path,
                                                                                   kivo::cli::DeviceConfig* out,
                                                                                   int* kind,
                                                                                   std::string* message) noexcept {
  try {
    *out = kivo::cli::ParseDeviceConfig(text, path);
    return 0;
  } catch (const kivo::cli::ConfigError& e) {
    try {
      *kind = static_cast<int>(e.kind);
      *message = e.what();
      return 1;
    } catch (...) {
      return 2;
    }
  } catch (...) {
    return 2;  // std::bad_alloc is all the reader throws besides ConfigError
  }
}

static_assert(std::is_same_v<decltype(&kivo_cli_read_device_config), kivo::cli::ConfigReaderEntry>,
              "the entry and its declaration differ");
