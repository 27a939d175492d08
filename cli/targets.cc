// Choosing a run's devices: names from the configuration, host ranges, a
// targets file, or the one device of --url / KIVO_URL.
#include "targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "credentials.h"
#include "failure.h"
#include "format.h"
#include "host_range.h"
#include "password_store.h"
#include "text16.h"

namespace kivo::cli {

namespace {

constexpr char kDefaultTemplate[] = "http://{host}:16992/StorageService";
constexpr size_t kTargetLimit = kHostRangeLimit;
constexpr size_t kTargetsFileMax = 64u << 20;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string FillHost(std::string url, const std::string& host) {
  for (size_t at = 0; (at = url.find("{host}", at)) != std::string::npos; at += host.size()) url.replace(at, 6, host);
  return url;
}

// The items of text (separated by commas outside brackets), trimmed.
std::vector<std::string> SplitItems(const std::string& text) {
  std::vector<std::string> items;
  std::string current;
  int depth = 0;
  auto push = [&] {
    const size_t b = current.find_first_not_of(" \t");
    const size_t e = current.find_last_not_of(" \t");
    items.push_back(b == std::string::npos ? "" : current.substr(b, e - b + 1));
    current.clear();
  };
  for (char c : text) {
    if (c == '[') depth = 1;
    if (c == ']') depth = 0;
    if (c == ',' && depth == 0) {
      push();
    } else {
      current += c;
    }
  }
  push();
  return items;
}

// How a target's password is got, before it is read.
struct Pending {
  enum class Kind { kNone, kFile, kVariable, kPrompt } kind = Kind::kNone;
  std::string value;  // the path, the variable's name, the user name
};

std::string NoDeviceMessage(const DeviceConfig& config, const std::string& name) {
  const std::string shown = TerminalSafe(name);
  if (!config.exists) {
    return "no device named " + shown + ": " + TerminalSafe(config.path) + " does not exist; see docs/fleet.md";
  }
  return "no device or group named " + shown + " in " + TerminalSafe(config.path) +
         " (kivo devices lists them; a host name or range goes to --targets)";
}

// Some names of a list, for a message.
std::string SomeNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 5; ++i) out += (i == 0 ? "" : ", ") + TerminalSafe(names[i]);
  if (names.size() > 5) out += " and " + std::to_string(names.size() - 5) + " more";
  return out;
}

class Selector {
 public:
  explicit Selector(const ParsedArgs& args) : args_(args) {
    hostUuid_ = HostUuidOption(args);
  }

  void UseConfig(DeviceConfig config) { config_ = std::move(config); }
  const DeviceConfig& config() const { return config_; }

  // The one target of --url / KIVO_URL (the local device without either).
  void Single() {
    const std::string url = args_.Has("url") ? args_.Value("url") : Env("KIVO_URL");
    if (url.find("{host}") != std::string::npos) {
      throw UsageError("the URL has {host}, a template for the hosts of -d or --targets, but no devices were "
                       "named: give -d NAME or --targets HOSTS, or a URL without {host}");
    }
    RefuseUserInfo(url, args_.Has("url") ? "--url" : "KIVO_URL");
    Pending p;
    Target t = Resolve(url.empty() ? "local" : url, url, nullptr, "", url.empty(), &p);
    Add(std::move(t), p);
  }

  // A -d name: a URL or a name of the configuration.
  void Named(const std::string& text) {
    if (text.empty()) throw UsageError("-d/--device has an empty name (two commas, or a comma at an end)");
    if (text.find("://") != std::string::npos) {
      Url(text, "-d");
      return;
    }
    if (!FromConfig(text)) throw NotFound(NoDeviceMessage(config_, text));
  }

  // An item of --targets or a line of a targets file: a URL, a name of the
  // configuration, or host names and ranges.
  void Item(const std::string& text, const std::string& where) {
    if (text.find("://") != std::string::npos) {
      Url(text, where.c_str());
      return;
    }
    if (text.find('[') == std::string::npos && FromConfig(text)) return;
    std::vector<std::string> hosts;
    std::string error;
    if (!ExpandHostRanges(text, &hosts, &error, kTargetLimit - std::min(kTargetLimit, targets_.size()))) {
      throw InvalidArgument(where + ": " + error);
    }
    for (const std::string& h : hosts) {
      if (FromConfig(h)) continue;
      Pending p;
      Target t = Resolve(h, "", nullptr, h, false, &p);
      Add(std::move(t), p);
    }
    fleet_ = true;
  }

  void MarkFleet() { fleet_ = true; }
  bool empty() const { return targets_.empty(); }

  TargetSelection Finish() {
    CheckProcessWide();
    TargetSelection selection;
    selection.passwords = ReadPasswords();
    selection.targets = std::move(targets_);
    selection.fleet = fleet_ || selection.targets.size() > 1;
    return selection;
  }

  // The target of one device or host, settings resolved; its password not
  // read (pending says how it would be).
  Target Resolve(const std::string& name, const std::string& givenUrl, const DeviceEntry* entry,
                 const std::string& host, bool local, Pending* pending = nullptr) {
    const DeviceSettings none;
    const DeviceSettings& device = entry != nullptr ? entry->settings : none;
    const DeviceSettings& defaults = config_.defaults;
    auto pick = [&](const char* option, std::optional<std::string> DeviceSettings::*field,
                    const char* env) -> std::string {
      if (option != nullptr && args_.Has(option)) return args_.Value(option);
      if (device.*field) return *(device.*field);
      if (defaults.*field) return *(defaults.*field);
      return env != nullptr ? Env(env) : "";
    };
    Target t;
    t.name = name;
    if (!givenUrl.empty() || local) {
      t.url = givenUrl;
    } else if (device.url) {
      t.url = FillHost(*device.url, host.empty() ? name : host);
    } else {
      t.url = FillHost(Template(), host.empty() ? name : host);
    }
    if (entry != nullptr && device.url) {
      RefuseUserInfo(t.url, ("device " + entry->name + " in the configuration").c_str());
    }
    // A configured device without a url of its own is reached through the
    // template too: a password there would reach every record of the run.
    if ((entry == nullptr || !device.url) && givenUrl.empty() && !t.url.empty()) {
      RefuseUserInfo(t.url, "the URL template");
    }
    // A URL names its target in records, prefixes and messages: nothing in
    // it may act on a terminal or split a line.
    for (char c : t.url) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f) {
        throw InvalidArgument("the URL " + TerminalSafe(t.url) +
                              " has a space, a control character or a byte outside ASCII; write it percent-encoded");
      }
    }

    t.appVendor = pick("app-vendor", &DeviceSettings::appVendor, "KIVO_APP_VENDOR");
    t.appName = pick("app-name", &DeviceSettings::appName, "KIVO_APP_NAME");
    t.appVersion = pick("app-version", &DeviceSettings::appVersion, "KIVO_APP_VERSION");
    if (t.appVendor.empty()) t.appVendor = "kivolib";
    if (t.appName.empty()) t.appName = "kivo";
    if (t.appVersion.empty()) t.appVersion = "1";
    CheckIdentity(IdentityFor(t));
    t.hostUuid = hostUuid_;
    if (!t.hostUuid) {
      const std::string text = pick(nullptr, &DeviceSettings::hostUuid, nullptr);
      if (!text.empty()) {
        HostUuid u{};
        if (!ParseHostUuid(text, &u)) {
          throw InvalidArgument("the host_uuid of " + TerminalSafe(entry != nullptr ? entry->name : "[defaults]") +
                                " in " + TerminalSafe(config_.path) + " is not a host identifier as kivo host-id "
                                "prints it");
        }
        t.hostUuid = u;
      }
    }
    t.certPath = pick("cert", &DeviceSettings::cert, nullptr);
    t.certName = pick("cert-name", &DeviceSettings::certName, nullptr);
    t.caFile = pick(nullptr, &DeviceSettings::caFile, nullptr);
    t.kerberos = args_.Flag("kerberos") || device.kerberos.value_or(defaults.kerberos.value_or(false));
    if (t.url.empty()) return t;  // the local device takes no credentials

    t.user = pick("user", &DeviceSettings::user, "KIVO_USER");
    if (t.kerberos) {
      if (args_.Has("user") || (args_.Flag("kerberos") && !Env("KIVO_USER").empty() && entry == nullptr)) {
        throw CredentialsError(
            "--kerberos logs on as the current Kerberos user: give no --user (and unset KIVO_USER)");
      }
      t.user.clear();  // a user of [defaults] or the environment is for the others
      return t;
    }
    if (t.user.empty()) {
      missingUser_.push_back(t.name);
      return t;
    }
    if (!Utf8Valid(t.user)) throw InvalidArgument("the user name of " + TerminalSafe(t.name) + " is not valid UTF-8");
    Pending p;
    if (args_.Has("password-file")) {
      p = {Pending::Kind::kFile, args_.Value("password-file")};
    } else if (device.passwordFile || device.passwordEnv) {
      p = device.passwordFile ? Pending{Pending::Kind::kFile, *device.passwordFile}
                              : Pending{Pending::Kind::kVariable, *device.passwordEnv};
    } else if (defaults.passwordFile || defaults.passwordEnv) {
      p = defaults.passwordFile ? Pending{Pending::Kind::kFile, *defaults.passwordFile}
                                : Pending{Pending::Kind::kVariable, *defaults.passwordEnv};
    } else if (std::getenv("KIVO_PASSWORD") != nullptr) {
      p = {Pending::Kind::kVariable, "KIVO_PASSWORD"};
    } else {
      p = {Pending::Kind::kPrompt, t.user};
    }
    switch (p.kind) {
      case Pending::Kind::kFile: t.passwordSource = "file " + p.value; break;
      case Pending::Kind::kVariable: t.passwordSource = "environment " + p.value; break;
      case Pending::Kind::kPrompt: t.passwordSource = "prompt"; break;
      case Pending::Kind::kNone: break;
    }
    if (pending != nullptr) *pending = p;
    return t;
  }

 private:
  static bool Utf8Valid(const std::string& text) {
    std::u16string wide;
    return Utf8ToUtf16(text, &wide);
  }

  std::string Template() const {
    const std::string option = args_.Value("url");
    if (option.find("{host}") != std::string::npos) return option;
    if (config_.defaults.url) return *config_.defaults.url;
    return kDefaultTemplate;
  }

  void Url(const std::string& url, const char* where) {
    RefuseUserInfo(url, where);
    Pending p;
    Target t = Resolve(url, url, nullptr, "", false, &p);
    Add(std::move(t), p);
  }

  // A device, range entry, group or range host of the configuration; false
  // when the configuration has no such name.
  bool FromConfig(const std::string& name) {
    if (const DeviceEntry* d = config_.FindDevice(name)) {
      if (d->IsRange()) {
        for (const std::string& h : d->hosts) AddConfigured(*d, h);
        fleet_ = true;
      } else {
        AddConfigured(*d, "");
      }
      return true;
    }
    if (const GroupEntry* g = config_.FindGroup(name)) {
      fleet_ = true;
      // Cycles were refused when the file was read; a group reached twice
      // (groups sharing a subgroup) adds nothing new the second time.
      if (!groupsDone_.insert(name).second) return true;
      for (const std::string& m : g->members) FromConfig(m);
      return true;
    }
    if (const DeviceEntry* d = config_.FindHost(name)) {
      AddConfigured(*d, name);
      return true;
    }
    return false;
  }

  void AddConfigured(const DeviceEntry& d, const std::string& host) {
    const std::string& name = host.empty() ? d.name : host;
    if (seen_.count(name) != 0) return;
    Pending p;
    Target t = Resolve(name, "", &d, host, d.settings.local.value_or(false), &p);
    if (d.settings.providerDir) {
      providerDirs_.emplace(*d.settings.providerDir, d.name);
    }
    Add(std::move(t), p);
  }

  void Add(Target t, const Pending& p) {
    if (!seen_.insert(t.name).second) return;
    if (targets_.size() >= kTargetLimit) {
      throw InvalidArgument("the selection has more than " + std::to_string(kTargetLimit) + " devices");
    }
    targets_.push_back(std::move(t));
    pending_.push_back(p);
  }

  // The library reads KIVOLIB_PROVIDER_DIR for the whole process: one value
  // for the run, set here before the library starts.
  void CheckProcessWide() const {
    if (providerDirs_.size() > 1) {
      auto a = providerDirs_.begin();
      auto b = std::next(a);
      throw InvalidArgument("the local devices " + TerminalSafe(a->second) + " and " + TerminalSafe(b->second) +
                            " set different provider_dir values; the local channel's folder is one for the whole "
                            "run: select them in separate runs");
    }
    if (providerDirs_.size() == 1) setenv("KIVOLIB_PROVIDER_DIR", providerDirs_.begin()->first.c_str(), 1);
    // The CA file needs no such rule: each device's is set on the thread
    // that works on it (KIVOLIB_SetTransportCaFile).
  }

  std::shared_ptr<PasswordStore> ReadPasswords() {
    if (!missingUser_.empty()) {
      if (targets_.size() == 1) {
        throw CredentialsError("the device at " + TerminalSafe(targets_[0].url) +
                               " needs a user name: give --user NAME or set KIVO_USER (the password then comes from "
                               "KIVO_PASSWORD, --password-file or a prompt)");
      }
      throw CredentialsError("no user name for " + SomeNames(missingUser_) +
                             ": give --user NAME, user = \"NAME\" in the configuration ([defaults] or the device), "
                             "or set KIVO_USER");
    }
    auto store = std::make_shared<PasswordStore>();
    std::set<std::string> variables;
    std::map<std::string, std::vector<size_t>> prompts;  // user -> targets
    for (size_t i = 0; i < targets_.size(); ++i) {
      const Pending& p = pending_[i];
      Target& t = targets_[i];
      if (p.kind == Pending::Kind::kFile) {
        t.password = store->Add("file " + p.value, [&] { return ReadPasswordFile(p.value); });
      } else if (p.kind == Pending::Kind::kVariable) {
        t.password = store->Add("environment " + p.value, [&]() -> std::unique_ptr<SecretLine> {
          std::unique_ptr<SecretLine> line = ReadPasswordVariable(p.value.c_str());
          if (line == nullptr) {
            throw CredentialsError("the password of " + TerminalSafe(t.name) + " comes from the environment variable " +
                                   TerminalSafe(p.value) + ", which is not set");
          }
          return line;
        });
        variables.insert(p.value);
      } else if (p.kind == Pending::Kind::kPrompt) {
        prompts[p.value].push_back(i);
      }
    }
    if (!prompts.empty() && !isatty(STDIN_FILENO)) {
      std::vector<std::string> names;
      for (const auto& [user, which] : prompts) {
        for (size_t i : which) names.push_back(targets_[i].name);
      }
      if (targets_.size() == 1) {
        throw CredentialsError("no password for user " + TerminalSafe(targets_[0].user) +
                               ": set KIVO_PASSWORD, use --password-file FILE, or run kivo from a terminal to be "
                               "asked for it");
      }
      throw CredentialsError("no password for " + SomeNames(names) +
                             ": give password_file or password_env in the configuration, use --password-file FILE, "
                             "set KIVO_PASSWORD, or run kivo from a terminal to be asked once per user name");
    }
    for (const auto& [user, which] : prompts) {
      const std::string prompt =
          which.size() == 1 ? "Password for " + user + " at " + targets_[which[0]].url + ": "
                            : "Password for " + user + " (" + std::to_string(which.size()) + " devices): ";
      const int index = store->Add("prompt " + user, [&] { return ReadPasswordFromTerminal(prompt); });
      for (size_t i : which) targets_[i].password = index;
    }
    for (const std::string& v : variables) ForgetEnvironmentPassword(v.c_str());
    // Checked here, so that ConnectionFor on a worker thread cannot fail.
    for (size_t i = 0; i < store->size(); ++i) {
      SecretText probe;
      if (!probe.Assign(store->At(static_cast<int>(i)).data(), store->At(static_cast<int>(i)).size)) {
        throw InvalidArgument("the password is not valid UTF-8");
      }
    }
    return store;
  }

  const ParsedArgs& args_;
  DeviceConfig config_;
  std::optional<HostUuid> hostUuid_;
  std::vector<Target> targets_;
  std::vector<Pending> pending_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> groupsDone_;
  std::vector<std::string> missingUser_;
  std::map<std::string, std::string> providerDirs_;  // folder -> the device that sets it
  bool fleet_ = false;
};

std::vector<std::pair<size_t, std::string>> ReadTargetsFile(const std::string& path) {
  const bool standardInput = path == "-";
  const std::string shown = standardInput ? "standard input" : TerminalSafe(path);
  const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    const std::string message = "cannot open the targets file " + shown + ": " + std::strerror(error);
    throw error == ENOENT ? NotFound(message) : FileError(message);
  }
  std::string text;
  char buf[65536];
  int error = 0;
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kTargetsFileMax) {
      error = EFBIG;
      break;
    }
  }
  if (!standardInput) close(fd);
  if (error != 0) throw FileError("cannot read the targets file " + shown + ": " + std::strerror(error));
  std::vector<std::pair<size_t, std::string>> lines;
  size_t number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++number;
    std::string line = text.substr(start, end - start);
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    const size_t b = line.find_first_not_of(" \t\r");
    if (b != std::string::npos) {
      const size_t e = line.find_last_not_of(" \t\r");
      lines.emplace_back(number, line.substr(b, e - b + 1));
    }
    start = end + 1;
  }
  return lines;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHostUuid(const std::string& text, HostUuid* out) {
  // FormatGuid writes bytes 3 2 1 0 - 5 4 - 7 6 - 8 9 - 10..15.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  if (text.size() != 36) return false;
  HostUuid bytes{};
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int hi = HexDigit(text[at]);
    const int lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[static_cast<size_t>(kOrder[i])] = static_cast<uint8_t>(hi * 16 + lo);
    at += 2;
  }
  *out = bytes;
  return true;
}

std::optional<HostUuid> HostUuidOption(const ParsedArgs& args) {
  if (!args.Has("host-uuid")) return std::nullopt;
  HostUuid uuid{};
  if (!ParseHostUuid(args.Value("host-uuid"), &uuid)) {
    throw InvalidArgument("--host-uuid " + TerminalSafe(args.Value("host-uuid")) +
                          " is not a host identifier: give it as kivo host-id prints it "
                          "(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, hexadecimal)");
  }
  return uuid;
}

DeviceConfig LoadConfig(const ParsedArgs& args) {
  bool named = false;
  const std::string path = ConfigPath(args.Value("config"), &named);
  try {
    return LoadDeviceConfig(path, named);
  } catch (const ConfigError& e) {
    switch (e.kind) {
      case ConfigError::Kind::kNotFound: throw NotFound(TerminalSafe(e.what()));
      case ConfigError::Kind::kFile: throw FileError(TerminalSafe(e.what()));
      case ConfigError::Kind::kInvalid: break;
    }
    throw InvalidArgument(TerminalSafe(e.what()));
  }
}

TargetSelection SelectTargets(const ParsedArgs& args) {
  Selector selector(args);
  const bool named = args.Has("device") || args.Has("targets") || args.Has("targets-file");
  if (!named) {
    selector.Single();
    return selector.Finish();
  }
  const std::string url = args.Value("url");
  if (args.Has("url") && url.find("{host}") == std::string::npos) {
    throw UsageError("--url names one device; with -d, --targets or --targets-file give a URL template with "
                     "{host} (e.g. https://{host}:16993/StorageService) or none");
  }
  selector.UseConfig(LoadConfig(args));
  if (args.Has("device")) {
    const std::vector<std::string> names = SplitItems(args.Value("device"));
    if (names.size() > 1) selector.MarkFleet();
    for (const std::string& n : names) selector.Named(n);
  }
  if (args.Has("targets")) {
    selector.MarkFleet();
    for (const std::string& item : SplitItems(args.Value("targets"))) {
      if (item.empty()) throw UsageError("--targets has an empty item (two commas, or a comma at an end)");
      selector.Item(item, "--targets");
    }
  }
  if (args.Has("targets-file")) {
    selector.MarkFleet();
    const std::string path = args.Value("targets-file");
    const std::string shown = path == "-" ? "standard input" : TerminalSafe(path);
    for (const auto& [line, text] : ReadTargetsFile(path)) selector.Item(text, shown + ":" + std::to_string(line));
  }
  // A generated list that came out empty (an empty file, only comments, a
  // group without members) is a mistake to show, not a run that did nothing.
  if (selector.empty()) {
    std::string source;
    if (args.Has("targets-file")) {
      source = (args.Value("targets-file") == "-" ? std::string("standard input")
                                                   : TerminalSafe(args.Value("targets-file")));
    } else if (args.Has("device")) {
      source = "-d " + TerminalSafe(args.Value("device"));
    } else {
      source = "--targets " + TerminalSafe(args.Value("targets"));
    }
    throw Failure(Exit::kLocalChannel, "NO_TARGET", source + " lists no device: nothing to do");
  }
  return selector.Finish();
}

Target DescribeTarget(const DeviceConfig& config, const DeviceEntry& entry, const std::string& host,
                      const ParsedArgs& args) {
  Selector selector(args);
  selector.UseConfig(config);
  const std::string& name = host.empty() ? entry.name : host;
  return selector.Resolve(name, "", &entry, host, entry.settings.local.value_or(false));
}

std::unique_ptr<Connection> ConnectionFor(const TargetSelection& selection, const Target& target) {
  auto c = std::make_unique<Connection>();
  c->url = target.url;
  c->user = target.user;
  Utf8ToUtf16(c->user, &c->user16);  // checked when selected
  c->certPath = target.certPath;
  c->certName = target.certName;
  c->kerberos = target.kerberos;
  c->hostUuid = target.hostUuid;
  c->caFile = target.caFile;
  ApplyTransportOptions(c.get());
  if (target.password >= 0 && selection.passwords != nullptr) {
    const SecretLine& line = selection.passwords->At(target.password);
    c->password.Assign(line.data(), line.size);  // checked when selected
  }
  return c;
}

Identity IdentityFor(const Target& target) { return {target.appVendor, target.appName, target.appVersion}; }

}  // namespace kivo::cli
