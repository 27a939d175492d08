// kivo's side of the TOML reader module (see config_reader.h): found next to
// the running kivo in the build tree, in the package's library folder once
// installed, and loaded at the first configuration a run reads.
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "config_reader.h"

namespace kivo::cli {

namespace {

// The folder of the running program: the kernel's link to it, else (no
// /proc) the name it was started under, resolved; empty when neither says.
std::string ProgramFolder() {
  char path[PATH_MAX];
  std::string program;
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n > 0 && static_cast<size_t>(n) < sizeof path) {
    program.assign(path, static_cast<size_t>(n));
  } else if (const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
             started != nullptr && ::realpath(started, path) != nullptr) {
    program = path;
  }
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? "" : program.substr(0, slash);
}

ConfigReaderEntry LoadEntry(std::string* problem) {
  const std::string folder = ProgramFolder();
  if (folder.empty()) {
    *problem = "the running program's folder is unknown";
    return nullptr;
  }
  const std::string candidates[] = {folder + "/" KIVO_CONFIG_READER_NAME,
                                    folder + "/" KIVO_CONFIG_READER_FROM_BIN "/" KIVO_CONFIG_READER_NAME};
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = ::dlerror();
      *problem = why != nullptr ? why : path + " does not load";
      return nullptr;
    }
    void* entry = ::dlsym(module, kConfigReaderEntry);
    if (entry == nullptr) {
      *problem = path + " has no " + kConfigReaderEntry;
      return nullptr;
    }
    return reinterpret_cast<ConfigReaderEntry>(entry);
  }
  *problem = std::string(KIVO_CONFIG_READER_NAME) + " is neither beside kivo nor in " + folder +
             "/" KIVO_CONFIG_READER_FROM_BIN;
  return nullptr;
}

}  // namespace

DeviceConfig ParseDeviceConfig(const std::string& text, const std::string& path) {
  static std::string problem;
  static const ConfigReaderEntry entry = LoadEntry(&problem);
  if (entry == nullptr) {
    throw ConfigError(ConfigError::Kind::kFile,
                      "cannot read the configuration " + Shown(path) + ": kivo's TOML reader did not load: " + problem);
  }
  DeviceConfig config;
  int kind = 0;
  std::string message;
  switch (entry(text, path, &config, &kind, &message)) {
    case 0:
      return config;
    case 1:
      throw ConfigError(static_cast<ConfigError::Kind>(kind), message);
    default:
      throw std::bad_alloc();
  }
}

}  // namespace kivo::cli
