// The TOML side of reading devices.toml: the document as Debian's
// tomlplusplus parses it, checked and turned into a DeviceConfig. kivo loads
// this part (and libtomlplusplus.so with it) only in a run that reads a
// configuration; see config_reader.h.
#include <functional>

#include <toml++/toml.h>

#include "device_config.h"
#include "host_range.h"

namespace kivo::cli {
namespace {

// Groups of groups of ...: deeper than any plan of racks and rooms, and
// shallow enough that walking them never runs out of stack.
constexpr size_t kGroupDepth = 32;

class Reader {
 public:
  explicit Reader(const std::string& path) : path_(path), shown_(Shown(path)) {}

  [[noreturn]] void Fail(size_t line, const std::string& what) const {
    throw ConfigError(ConfigError::Kind::kInvalid, shown_ + ":" + std::to_string(line) + ": " + what);
  }

  DeviceConfig Read(const std::string& text) {
    DeviceConfig config;
    config.path = path_;
    config.exists = true;
    toml::table root;
    try {
      root = toml::parse(text, path_);
    } catch (const toml::parse_error& e) {
      throw ConfigError(ConfigError::Kind::kInvalid, shown_ + ":" + std::to_string(e.source().begin.line) + ":" +
                                                         std::to_string(e.source().begin.column) + ": " +
                                                         std::string(e.description()));
    }
    for (auto&& [key, node] : root) {
      const std::string k(key.str());
      const size_t line = key.source().begin.line;
      if (k == "defaults") {
        config.defaults = Settings(Table(node, line, "[defaults]"), "[defaults]", nullptr, false);
        // What only one device can be has no default, and a default URL is
        // the template for hosts: without {host} every host would be one.
        if (config.defaults.local || config.defaults.providerDir) {
          Fail(line, "local and provider_dir belong to the local device's own table, not to [defaults]");
        }
        if (config.defaults.url && config.defaults.url->find("{host}") == std::string::npos) {
          Fail(line, "the url of [defaults] is the template for hosts and must contain {host}");
        }
      } else if (k == "devices") {
        Devices(Table(node, line, "[devices]"), &config);
      } else if (k == "groups") {
        Groups(Table(node, line, "[groups]"), &config);
      } else {
        Fail(line, "unknown table or key \"" + Shown(k) + "\" (the file has [defaults], [devices.NAME] and [groups])");
      }
    }
    Index(&config);
    return config;
  }

 private:
  const toml::table& Table(const toml::node& node, size_t line, const std::string& what) const {
    if (!node.is_table()) Fail(line, what + " must be a table");
    return *node.as_table();
  }

  std::string String(const toml::node& node, size_t line, const std::string& key) const {
    if (!node.is_string()) Fail(line, key + " must be a string");
    return node.as_string()->get();
  }

  bool Bool(const toml::node& node, size_t line, const std::string& key) const {
    if (!node.is_boolean()) Fail(line, key + " must be true or false");
    return node.as_boolean()->get();
  }

  void Name(const std::string& name, size_t line, const char* what) const {
    std::string why;
    if (!ValidHostName(name, &why)) {
      Fail(line, std::string(what) + " \"" + Shown(name) + "\" is not a plain name (letters, digits, '-', '.', '_'): " +
                     why);
    }
  }

  // The keys of [defaults] or of a device; hosts into *entry when given.
  DeviceSettings Settings(const toml::table& table, const std::string& where, DeviceEntry* entry, bool device) {
    DeviceSettings s;
    struct Text {
      const char* key;
      std::optional<std::string> DeviceSettings::*field;
      bool path;
    };
    static const Text kTexts[] = {
        {"url", &DeviceSettings::url, false},
        {"user", &DeviceSettings::user, false},
        {"password_file", &DeviceSettings::passwordFile, true},
        {"password_env", &DeviceSettings::passwordEnv, false},
        {"ca_file", &DeviceSettings::caFile, true},
        {"cert", &DeviceSettings::cert, true},
        {"cert_name", &DeviceSettings::certName, false},
        {"app_vendor", &DeviceSettings::appVendor, false},
        {"app_name", &DeviceSettings::appName, false},
        {"app_version", &DeviceSettings::appVersion, false},
        {"host_uuid", &DeviceSettings::hostUuid, false},
        {"provider_dir", &DeviceSettings::providerDir, true},
    };
    size_t passwordLine = 0;
    for (auto&& [key, node] : table) {
      const std::string k(key.str());
      const size_t line = key.source().begin.line;
      if (k == "password" || k == "passwd" || k == "pass") {
        Fail(line, "a password is never stored in the configuration (anyone who can read the file, its backups or "
                   "a screen share would have it): give password_file = \"PATH\" (a file of mode 0600) or "
                   "password_env = \"VARIABLE\" instead");
      }
      bool known = false;
      for (const Text& t : kTexts) {
        if (k != t.key) continue;
        std::string value = String(node, line, k);
        if (t.path) value = ExpandPath(value, path_);
        s.*t.field = std::move(value);
        known = true;
      }
      if (k == "password_file" || k == "password_env") {
        if (passwordLine != 0) Fail(line, where + " gives both password_file and password_env: keep one");
        passwordLine = line;
      }
      if (k == "kerberos") {
        s.kerberos = Bool(node, line, k);
        known = true;
      } else if (k == "local") {
        s.local = Bool(node, line, k);
        known = true;
      } else if (k == "hosts" && device) {
        Hosts(node, line, entry);
        known = true;
      }
      if (!known) {
        Fail(line, "unknown key \"" + Shown(k) + "\" in " + where +
                       " (known: url, hosts, user, password_file, password_env, ca_file, cert, cert_name, kerberos, "
                       "app_vendor, app_name, app_version, host_uuid, local, provider_dir)");
      }
    }
    if (s.passwordEnv && s.passwordEnv->empty()) Fail(table.source().begin.line, where + ": password_env is empty");
    return s;
  }

  void Hosts(const toml::node& node, size_t line, DeviceEntry* entry) {
    std::vector<std::string> texts;
    if (node.is_string()) {
      texts.push_back(node.as_string()->get());
    } else if (node.is_array()) {
      for (const toml::node& item : *node.as_array()) texts.push_back(String(item, line, "each of hosts"));
    } else {
      Fail(line, "hosts must be a host range or a list of them");
    }
    if (texts.empty()) Fail(line, "hosts is empty");
    for (const std::string& t : texts) {
      std::string error;
      if (!ExpandHostRanges(t, &entry->hosts, &error, kHostRangeLimit - std::min(kHostRangeLimit, hostCount_))) {
        Fail(line, error);
      }
      entry->hostsText.push_back(t);
    }
    hostCount_ += entry->hosts.size();
  }

  void Devices(const toml::table& devices, DeviceConfig* config) {
    for (auto&& [key, node] : devices) {
      DeviceEntry entry;
      entry.name = std::string(key.str());
      entry.line = key.source().begin.line;
      const std::string where = "[devices." + Shown(entry.name) + "]";
      Name(entry.name, entry.line, "the device name");
      entry.settings = Settings(Table(node, entry.line, where), where, &entry, true);
      const DeviceSettings& s = entry.settings;
      if (s.local.value_or(false) && (s.url || entry.IsRange())) {
        Fail(entry.line, where + " is the local device (local = true): it takes no url or hosts");
      }
      if (s.providerDir && !s.local.value_or(false)) {
        Fail(entry.line, where + ": provider_dir is for the local device only (add local = true)");
      }
      if (entry.IsRange() && s.url && s.url->find("{host}") == std::string::npos) {
        Fail(entry.line, where + ": the url of a range entry must contain {host}, else every host is one device");
      }
      config->devices.push_back(std::move(entry));
    }
  }

  void Groups(const toml::table& groups, DeviceConfig* config) {
    for (auto&& [key, node] : groups) {
      GroupEntry g;
      g.name = std::string(key.str());
      g.line = key.source().begin.line;
      Name(g.name, g.line, "the group name");
      if (!node.is_array()) Fail(g.line, "the group " + Shown(g.name) + " must be a list of names");
      for (const toml::node& item : *node.as_array()) g.members.push_back(String(item, g.line, "a group member"));
      config->groups.push_back(std::move(g));
    }
  }

  // The lookup tables, and the checks that need the whole file.
  void Index(DeviceConfig* config) const {
    // The library keeps its tables sorted; the file's order is the one users
    // expect in listings.
    std::sort(config->devices.begin(), config->devices.end(),
              [](const DeviceEntry& a, const DeviceEntry& b) { return a.line < b.line; });
    std::sort(config->groups.begin(), config->groups.end(),
              [](const GroupEntry& a, const GroupEntry& b) { return a.line < b.line; });
    for (size_t i = 0; i < config->devices.size(); ++i) config->deviceIndex[config->devices[i].name] = i;
    for (size_t i = 0; i < config->groups.size(); ++i) {
      const GroupEntry& g = config->groups[i];
      if (config->deviceIndex.count(g.name) != 0) {
        Fail(g.line, "\"" + Shown(g.name) + "\" is both a device (line " +
                         std::to_string(config->devices[config->deviceIndex[g.name]].line) +
                         ") and a group: a name must say which one it means");
      }
      config->groupIndex[g.name] = i;
    }
    for (size_t i = 0; i < config->devices.size(); ++i) {
      const DeviceEntry& d = config->devices[i];
      for (const std::string& h : d.hosts) {
        std::string other;
        if (config->deviceIndex.count(h) != 0 && h != d.name) other = "the device " + h;
        if (config->groupIndex.count(h) != 0) other = "the group " + h;
        auto it = config->hostIndex.find(h);
        if (it != config->hostIndex.end()) other = "a host of " + config->devices[it->second].name;
        if (!other.empty()) {
          Fail(d.line, "the host " + Shown(h) + " of " + Shown(d.name) + " is also " + Shown(other) +
                           ": a name must mean one device");
        }
        config->hostIndex.emplace(h, i);
      }
    }
    // Members exist, and no group contains itself.
    std::vector<int> state(config->groups.size(), 0);  // 0 new, 1 on the path, 2 done
    std::function<void(size_t, std::vector<std::string>*)> visit = [&](size_t i, std::vector<std::string>* path) {
      const GroupEntry& g = config->groups[i];
      state[i] = 1;
      path->push_back(g.name);
      if (path->size() > kGroupDepth) {
        Fail(g.line, "the groups nest deeper than " + std::to_string(kGroupDepth) + " (from " + Shown(path->front()) +
                         ")");
      }
      for (const std::string& m : g.members) {
        auto sub = config->groupIndex.find(m);
        if (sub == config->groupIndex.end()) {
          if (config->deviceIndex.count(m) == 0 && config->hostIndex.count(m) == 0) {
            Fail(g.line, "the group " + Shown(g.name) + " names \"" + Shown(m) + "\", which is no device, group or "
                                                                                 "host of this file");
          }
          continue;
        }
        if (state[sub->second] == 1) {
          std::string cycle;
          for (const std::string& p : *path) cycle += p + " -> ";
          Fail(g.line, "the groups contain each other: " + Shown(cycle + m));
        }
        if (state[sub->second] == 0) visit(sub->second, path);
      }
      path->pop_back();
      state[i] = 2;
    };
    for (size_t i = 0; i < config->groups.size(); ++i) {
      std::vector<std::string> path;
      if (state[i] == 0) visit(i, &path);
    }
  }

  std::string path_;
  std::string shown_;
  size_t hostCount_ = 0;
};

}  // namespace

DeviceConfig ParseDeviceConfig(const std::string& text, const std::string& path) { return Reader(path).Read(text); }

}  // namespace kivo::cli
