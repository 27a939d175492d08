// The device configuration file, devices.toml: named devices, range
// entries (one device per host of a host range), groups, and defaults.
//
//   [defaults]                 # every device and range entry inherits these
//   user = "admin"
//   password_file = "~/.config/kivo/lab.password"   # its first line
//   ca_file = "/etc/kivo/lab-ca.pem"
//   url = "https://{host}:16993/StorageService"     # for hosts without a URL
//
//   [devices.web01]
//   url = "https://web01-bmc.example:16993/StorageService"
//   password_env = "WEB01_PASSWORD"    # the variable's name, never the password
//
//   [devices.lab]              # a range entry: one device per host, named by it
//   hosts = "bmc[001-250].lab.example"              # or a list of names/ranges
//   url = "https://{host}:16993/StorageService"
//
//   [devices.here]             # this machine's own device, local channel
//   local = true               # provider_dir = "/run/kivolib" (optional)
//
//   [groups]
//   rack1 = ["web01", "lab"]   # devices, range entries, hosts, other groups
//
// Keys of [defaults] and of a device: url, hosts (not in defaults), user,
// password_file, password_env, ca_file, cert, cert_name, kerberos (bool),
// app_vendor, app_name, app_version, host_uuid, local (bool), provider_dir.
// A device without url, hosts or local is reached by its name as host name
// through the URL template. Paths may start with "~/"; a relative path is
// taken from the configuration file's folder.
//
// What is refused, each with the file and line: a syntax error (the TOML
// library's words), an unknown key or table (a typo must never drop a
// setting silently), a value of the wrong type, `password` (the file says
// where a password comes from, never holds one), both password_file and
// password_env in one table, a range entry's URL without {host}, a device
// or group name that is not a plain name, a name used twice (a device, a
// group, a host of a range entry), a group member that is not defined, a
// group that contains itself. The file itself must not be writable by
// others: whoever can write it can point the devices (and their passwords)
// elsewhere.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivo::cli {

// Why the configuration is refused. kind tells the exit code: a file that
// cannot be read, or a content that is wrong.
struct ConfigError : std::runtime_error {
  enum class Kind { kFile, kInvalid, kNotFound };
  ConfigError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
  Kind kind;
};

// The settings of [defaults] or of one device; unset: not given there.
struct DeviceSettings {
  std::optional<std::string> url, user, passwordFile, passwordEnv, caFile, cert, certName;
  std::optional<std::string> appVendor, appName, appVersion, hostUuid, providerDir;
  std::optional<bool> kerberos, local;
};

struct DeviceEntry {
  std::string name;
  size_t line = 0;
  DeviceSettings settings;
  // A range entry: the hosts as written and as expanded (in order);
  // empty for a single device.
  std::vector<std::string> hostsText;
  std::vector<std::string> hosts;
  bool IsRange() const { return !hostsText.empty(); }
};

struct GroupEntry {
  std::string name;
  size_t line = 0;
  std::vector<std::string> members;  // as written
};

struct DeviceConfig {
  std::string path;    // as resolved (for messages)
  bool exists = false;
  DeviceSettings defaults;
  std::vector<DeviceEntry> devices;  // in file order
  std::vector<GroupEntry> groups;    // in file order

  const DeviceEntry* FindDevice(const std::string& name) const;
  const GroupEntry* FindGroup(const std::string& name) const;
  // The range entry that has host among its hosts.
  const DeviceEntry* FindHost(const std::string& host) const;
  // The groups that name the device or range entry (directly or through
  // another group), in file order.
  std::vector<std::string> GroupsOf(const std::string& name) const;

  std::map<std::string, size_t> deviceIndex, groupIndex, hostIndex;
};

// Where the configuration is: option (--config), else KIVO_CONFIG, else
// $XDG_CONFIG_HOME/kivo/devices.toml, else ~/.config/kivo/devices.toml.
// *named says whether the user named it (a missing named file is an error).
std::string ConfigPath(const std::string& option, bool* named);

// Reads and checks the file. A missing file gives exists = false unless
// named (then ConfigError kFile). Throws ConfigError.
DeviceConfig LoadDeviceConfig(const std::string& path, bool named);

// The same from text (for the fuzz target and tests): path only names it.
// Defined with the TOML reader (device_config_toml.cc); in kivo itself it
// hands the text to that reader, loaded on first use (config_reader.cc).
DeviceConfig ParseDeviceConfig(const std::string& text, const std::string& path);

// The text as a message may show it: each control character becomes '?'.
std::string Shown(const std::string& text);

// path with "~/" expanded and, when relative, taken from base's folder.
std::string ExpandPath(const std::string& path, const std::string& base);

}  // namespace kivo::cli
