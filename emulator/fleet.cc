// A fleet of emulated devices: works out each device's address, ports and
// state file, starts them, and describes them for the ready file, the URL
// list and the terminal.
#include "fleet.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

namespace kivo::emulator {

namespace {

constexpr size_t kOpeningThreads = 8;

bool ParseCount(const std::string& text, uint32_t max, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

struct KindName {
  const char* name;
  device::FaultKind kind;
  bool takesValue;
};

constexpr KindName kKinds[] = {
    {"status", device::FaultKind::kStatus, true},
    {"broken-digest", device::FaultKind::kBrokenDigest, false},
    {"wrong-sequence", device::FaultKind::kWrongSequence, false},
    {"wrong-size", device::FaultKind::kWrongSize, true},
    {"short-read", device::FaultKind::kShortRead, true},
    {"delay", device::FaultKind::kDelay, true},
    {"drop", device::FaultKind::kDropConnection, false},
    {"http-status", device::FaultKind::kHttpStatus, true},
    {"soap-fault", device::FaultKind::kSoapFault, false},
    {"soap-status", device::FaultKind::kSoapStatus, true},
};

const KindName* FindKind(const std::string& name) {
  for (const KindName& k : kKinds) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

std::string KindList() {
  std::string list;
  for (const KindName& k : kKinds) list += std::string(list.empty() ? "" : ", ") + k.name + (k.takesValue ? "=N" : "");
  return list;
}

bool ParseSelector(const std::string& text, FleetFault* out) {
  if (text == "*") {
    out->first = 1;
    out->last = FleetFault::kAllDevices;
    return true;
  }
  const uint32_t max = FleetFault::kAllDevices - 1;
  size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!ParseCount(text, max, &out->first) || out->first == 0) return false;
    out->last = out->first;
    return true;
  }
  return ParseCount(text.substr(0, dash), max, &out->first) && ParseCount(text.substr(dash + 1), max, &out->last) &&
         out->first != 0 && out->first <= out->last;
}

bool IsWildcard(const std::string& address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

std::string AddressText(uint32_t host) {
  in_addr a{};
  a.s_addr = htonl(host);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

bool MakeStateDir(const std::string& dir, std::string* error) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make state directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "state directory " + dir + " is not a directory";
    return false;
  }
  return true;
}

// Device i's own options (0-based index) from the fleet's.
bool DeviceOptions(const FleetOptions& fleet, size_t index, const std::vector<std::string>& addresses,
                   EmulatorOptions* out, std::string* error) {
  *out = fleet.base;
  if (!addresses.empty()) out->listenAddress = addresses[index];
  if (fleet.portPerDevice) {
    const size_t http = fleet.base.httpPort == 0 ? 0 : fleet.base.httpPort + index;
    const size_t https = fleet.base.httpsPort == 0 ? 0 : fleet.base.httpsPort + index;
    if (http > 65535 || https > 65535) {
      *error = "too many devices for the ports counted from --http-port or --https-port";
      return false;
    }
    out->httpPort = static_cast<uint16_t>(http);
    out->httpsPort = static_cast<uint16_t>(https);
  }
  if (!fleet.stateDir.empty()) {
    out->device.stateFile = fleet.stateDir + "/" + StateFileName(index + 1);
  } else if (fleet.devices > 1) {
    out->device.stateFile.clear();
  }
  if (index > 0) out->providerDir.clear();
  if (fleet.devices > 1) out->verboseName = "device " + std::to_string(index + 1);
  return true;
}

// The port ranges of HTTP and HTTPS in port-per-device mode must not meet.
bool PortRangesApart(const FleetOptions& fleet, std::string* error) {
  const EmulatorOptions& b = fleet.base;
  if (!fleet.portPerDevice || !b.enableHttp || !b.enableHttps || b.httpPort == 0 || b.httpsPort == 0) return true;
  const size_t h = b.httpPort, s = b.httpsPort, n = fleet.devices;
  if (h + n <= s || s + n <= h) return true;
  *error = "the HTTP ports " + std::to_string(h) + "-" + std::to_string(h + n - 1) + " and HTTPS ports " +
           std::to_string(s) + "-" + std::to_string(s + n - 1) + " overlap; move --https-port";
  return false;
}

// Opens every device's state. A state file is made and synced on its
// first start, which costs a few milliseconds of waiting on the disk: a
// few threads wait side by side, so that a thousand new files take a
// second rather than several.
bool OpenDevices(const std::vector<EmulatorOptions>& each, std::vector<std::unique_ptr<device::Device>>* out,
                 std::string* error) {
  const size_t n = each.size();
  std::vector<std::unique_ptr<device::Device>> devices(n);
  std::vector<std::string> errors(n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&]() {
    for (size_t i = next++; i < n && !failed; i = next++) {
      devices[i] = device::Device::Open(each[i].device, &errors[i]);
      if (!devices[i]) failed = true;
    }
  };
  const size_t workers = std::min<size_t>(n, kOpeningThreads) - 1;  // and this thread
  std::vector<std::thread> threads;
  try {
    for (size_t t = 0; t < workers; ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers: the rest is opened by those there are.
  }
  work();
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < n; ++i) {
    if (!devices[i] && !errors[i].empty()) {
      *error = n > 1 ? "device " + std::to_string(i + 1) + ": " + errors[i] : errors[i];
      return false;
    }
  }
  *out = std::move(devices);
  return true;
}

}  // namespace

bool ParseFleetFault(const std::string& text, FleetFault* out, std::string* error) {
  const std::string shape = "a fault is SEL:KIND[=VALUE][xCOUNT] (SEL: a device number, I-J or *)";
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *error = shape;
    return false;
  }
  FleetFault result;
  if (!ParseSelector(text.substr(0, colon), &result)) {
    *error = "bad device selector in fault (a device number from 1, I-J with I <= J, or *)";
    return false;
  }
  std::string rest = text.substr(colon + 1);
  // No kind holds an 'x': after a known kind (and its value) the last one
  // starts the count.
  size_t x = rest.rfind('x');
  result.fault.count = kUnlimitedFaultCount;
  if (x != std::string::npos && FindKind(rest.substr(0, std::min(x, rest.find('=')))) != nullptr) {
    if (!ParseCount(rest.substr(x + 1), kUnlimitedFaultCount - 1, &result.fault.count) || result.fault.count == 0) {
      *error = "bad count in fault (xCOUNT, COUNT from 1)";
      return false;
    }
    rest.resize(x);
  }
  size_t eq = rest.find('=');
  const KindName* found = FindKind(rest.substr(0, eq));
  if (found == nullptr) {
    *error = "unknown fault kind (one of " + KindList() + ")";
    return false;
  }
  result.fault.kind = found->kind;
  if (found->takesValue != (eq != std::string::npos)) {
    *error = std::string("fault ") + found->name + (found->takesValue ? " needs =VALUE" : " takes no value");
    return false;
  }
  if (found->takesValue &&
      !ParseCount(rest.substr(eq + 1), std::numeric_limits<uint32_t>::max(), &result.fault.value)) {
    *error = std::string("bad value for fault ") + found->name + " (a number)";
    return false;
  }
  *out = result;
  return true;
}

bool CountAddresses(const std::string& first, size_t count, std::vector<std::string>* out, std::string* error) {
  in_addr start{};
  if (::inet_pton(AF_INET, first.c_str(), &start) != 1) {
    *error = "counting addresses needs an IPv4 address to start from (--listen), not '" + first + "'";
    return false;
  }
  uint32_t host = ntohl(start.s_addr);
  if ((host & 0xFF) == 0 || (host & 0xFF) == 0xFF) {
    *error = "the first address " + first + " ends in .0 or .255";
    return false;
  }
  const bool loopback = (host >> 24) == 127;
  std::vector<std::string> addresses;
  addresses.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      do {
        if (host == 0xFFFFFFFF) host = 0;  // leaves the range below
        ++host;
      } while ((host & 0xFF) == 0 || (host & 0xFF) == 0xFF);
      if (host == 0 || host < ntohl(start.s_addr) || (loopback && (host >> 24) != 127)) {
        *error = std::to_string(count) + " addresses counted from " + first + " run off the end of " +
                 (loopback ? "127.0.0.0/8" : "the address space");
        return false;
      }
    }
    addresses.push_back(AddressText(host));
  }
  *out = std::move(addresses);
  return true;
}

bool ReadListenList(const std::string& path, std::vector<std::string>* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read listen list " + path;
    return false;
  }
  std::vector<std::string> addresses;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    unsigned char buffer[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, line.c_str(), buffer) != 1 && ::inet_pton(AF_INET6, line.c_str(), buffer) != 1) {
      *error = "line " + std::to_string(number) + " of listen list " + path + " is no numeric IP address";
      return false;
    }
    addresses.push_back(line);
  }
  if (addresses.empty()) {
    *error = "listen list " + path + " names no address";
    return false;
  }
  *out = std::move(addresses);
  return true;
}

std::string StateFileName(size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "device-%04zu.db", index);
  return name;
}

std::unique_ptr<Fleet> Fleet::Start(const FleetOptions& options, std::string* error) {
  std::string scratch;
  if (error == nullptr) error = &scratch;
  const size_t n = options.devices;
  if (n == 0) {
    *error = "a fleet needs at least one device";
    return nullptr;
  }
  std::vector<std::string> addresses;
  if (!options.listenList.empty()) {
    if (options.listenList.size() != n) {
      *error = "the listen list names " + std::to_string(options.listenList.size()) + " addresses for " +
               std::to_string(n) + " devices";
      return nullptr;
    }
    addresses = options.listenList;
  } else if (n > 1 && !options.portPerDevice) {
    if (IsWildcard(options.base.listenAddress)) {
      *error = "devices on addresses of their own need a first address, not a wildcard (or use --port-per-device)";
      return nullptr;
    }
    if (!CountAddresses(options.base.listenAddress, n, &addresses, error)) return nullptr;
  }
  if (!PortRangesApart(options, error)) return nullptr;
  if (!options.stateDir.empty() && !MakeStateDir(options.stateDir, error)) return nullptr;
  for (const FleetFault& f : options.faults) {
    if (f.last != FleetFault::kAllDevices && f.last > n) {
      *error = "a fault names device " + std::to_string(f.last) + " of " + std::to_string(n);
      return nullptr;
    }
  }

  std::vector<EmulatorOptions> each(n);
  for (size_t i = 0; i < n; ++i) {
    if (!DeviceOptions(options, i, addresses, &each[i], error)) return nullptr;
  }
  std::vector<std::unique_ptr<device::Device>> opened;
  if (!OpenDevices(each, &opened, error)) return nullptr;

  std::unique_ptr<Fleet> fleet(new Fleet());
  fleet->devices_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<Emulator> emulator = Emulator::Start(each[i], std::move(opened[i]), error);
    if (!emulator) {
      if (n > 1) *error = "device " + std::to_string(i + 1) + ": " + *error;
      return nullptr;
    }
    for (const FleetFault& f : options.faults) {
      const size_t number = i + 1;
      if (number >= f.first && (f.last == FleetFault::kAllDevices || number <= f.last))
        emulator->device().Faults().Add(f.fault);
    }
    fleet->devices_.push_back(std::move(emulator));
  }
  return fleet;
}

Fleet::~Fleet() { Stop(); }

void Fleet::Stop() {
  for (auto& device : devices_) device->Stop();
}

void Fleet::Reset() {
  for (auto& device : devices_) device->device().Reset();
}

void Fleet::ClearLogs() {
  for (auto& device : devices_) device->device().Log().Clear();
}

std::string Fleet::ReadyContent(long pid) const {
  std::string content;
  auto add = [&](const std::string& key, const std::string& value) {
    if (!value.empty()) content += key + "=" + value + "\n";
  };
  const Emulator& first = *devices_.front();
  add("HTTP_URL", first.HttpUrl());
  add("HTTPS_URL", first.HttpsUrl());
  if (!first.options().keytab.empty()) {
    add("HTTP_PRINCIPAL", first.ServicePrincipal(false));
    add("HTTPS_PRINCIPAL", first.ServicePrincipal(true));
  }
  add("PRIMARY_SOCKET", first.PrimarySocketPath());
  add("FALLBACK_SOCKET", first.FallbackSocketPath());
  add("DEVICES", std::to_string(devices_.size()));
  for (size_t i = 0; i < devices_.size(); ++i) {
    const std::string key = "DEVICE_" + std::to_string(i + 1);
    add(key + "_HTTP_URL", devices_[i]->HttpUrl());
    add(key + "_HTTPS_URL", devices_[i]->HttpsUrl());
  }
  add("PID", std::to_string(pid));
  return content;
}

std::string Fleet::UrlList() const {
  std::string list;
  for (const auto& device : devices_) {
    const std::string url = device->HttpUrl().empty() ? device->HttpsUrl() : device->HttpUrl();
    if (!url.empty()) list += url + "\n";
  }
  return list;
}

std::string Fleet::Summary() const {
  std::string lines;
  const Emulator& first = *devices_.front();
  auto add = [&](const char* label, const std::string& value) {
    if (!value.empty()) lines += std::string("kivo-device: ") + label + " " + value + "\n";
  };
  if (devices_.size() == 1) {
    add("serving", first.HttpUrl());
    add("serving", first.HttpsUrl());
  } else {
    const Emulator& last = *devices_.back();
    const std::string count = "serving " + std::to_string(devices_.size()) + " devices:";
    for (bool https : {false, true}) {
      const std::string a = https ? first.HttpsUrl() : first.HttpUrl();
      const std::string b = https ? last.HttpsUrl() : last.HttpUrl();
      if (!a.empty()) add(count.c_str(), a + " ... " + b);
    }
  }
  if (!first.options().keytab.empty()) {
    add("Kerberos principal", first.ServicePrincipal(false));
    add("Kerberos principal", first.ServicePrincipal(true));
  }
  add("local channel", first.PrimarySocketPath());
  add("local channel", first.FallbackSocketPath());
  return lines;
}

std::string Fleet::Status() const {
  const Emulator& first = *devices_.front();
  std::string status;
  if (devices_.size() > 1) status = "serving " + std::to_string(devices_.size()) + " devices";
  for (const std::string& where :
       {first.HttpUrl(), first.HttpsUrl(), first.PrimarySocketPath(), first.FallbackSocketPath()}) {
    if (!where.empty()) status += (status.empty() ? "serving " : ", ") + where;
  }
  return status;
}

bool WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace kivo::emulator
