// Reading devices.toml (see device_config.h for its form).
#include "device_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kivo::cli {
namespace {

constexpr size_t kConfigMax = 16u << 20;  // far beyond any fleet's file

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out;
}

const DeviceEntry* DeviceConfig::FindDevice(const std::string& name) const {
  auto it = deviceIndex.find(name);
  return it == deviceIndex.end() ? nullptr : &devices[it->second];
}

const GroupEntry* DeviceConfig::FindGroup(const std::string& name) const {
  auto it = groupIndex.find(name);
  return it == groupIndex.end() ? nullptr : &groups[it->second];
}

const DeviceEntry* DeviceConfig::FindHost(const std::string& host) const {
  auto it = hostIndex.find(host);
  return it == hostIndex.end() ? nullptr : &devices[it->second];
}

std::vector<std::string> DeviceConfig::GroupsOf(const std::string& name) const {
  // A group names the device when a member is it or a group that names it.
  // Groups have no cycles (checked on load); each is decided once, so groups
  // that share subgroups cost no more than the file's size.
  std::vector<int> memo(groups.size(), -1);
  std::function<bool(size_t)> names = [&](size_t i) {
    if (memo[i] >= 0) return memo[i] == 1;
    bool found = false;
    for (const std::string& m : groups[i].members) {
      auto sub = groupIndex.find(m);
      if (m == name || (sub != groupIndex.end() && names(sub->second))) {
        found = true;
        break;
      }
    }
    memo[i] = found ? 1 : 0;
    return found;
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (names(i)) out.push_back(groups[i].name);
  }
  return out;
}

std::string ExpandPath(const std::string& path, const std::string& base) {
  if (path == "~" || path.compare(0, 2, "~/") == 0) return Home() + path.substr(1);
  if (path.empty() || path[0] == '/') return path;
  const size_t slash = base.rfind('/');
  return slash == std::string::npos ? path : base.substr(0, slash + 1) + path;
}

std::string ConfigPath(const std::string& option, bool* named) {
  *named = true;
  if (!option.empty()) return option;
  const char* env = std::getenv("KIVO_CONFIG");
  if (env != nullptr && *env != '\0') return env;
  *named = false;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kivo/devices.toml";
  return Home() + "/.config/kivo/devices.toml";
}

DeviceConfig LoadDeviceConfig(const std::string& path, bool named) {
  const std::string shown = Shown(path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT && !named) {
      DeviceConfig missing;
      missing.path = path;
      return missing;
    }
    throw ConfigError(error == ENOENT ? ConfigError::Kind::kNotFound : ConfigError::Kind::kFile,
                      "cannot open the configuration " + shown + ": " + std::strerror(error));
  }
  struct stat st {};
  std::string text;
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = std::string("cannot read it: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    // Its owner could change it at any time: the same danger as a file
    // anyone may write.
    problem = "it belongs to another user (uid " + std::to_string(st.st_uid) +
              "), who could point your devices (and their passwords) elsewhere: keep your own copy";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const char* who = (st.st_mode & S_IWOTH) != 0 ? "others" : "its group";
    problem = std::string("it is writable by ") + who +
              ", who could point your devices (and their passwords) elsewhere: chmod go-w " + shown;
  } else if (static_cast<size_t>(st.st_size) > kConfigMax) {
    problem = "it is larger than 16 MiB";
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  if (!problem.empty()) throw ConfigError(ConfigError::Kind::kFile, "the configuration " + shown + " is refused: " + problem);
  return ParseDeviceConfig(text, path);
}

}  // namespace kivo::cli
