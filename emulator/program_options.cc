// Command-line parsing of kivo-device.
#include "program_options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace kivo::emulator {

namespace {

constexpr uint16_t kDefaultHttpPort = 16992;
constexpr uint16_t kDefaultHttpsPort = 16993;
constexpr char kDefaultProviderDir[] = "/run/kivolib";
constexpr char kDefaultFirstDeviceAddress[] = "127.0.1.1";
// Each device holds a few descriptors and a thread or two; far more than a
// machine's limits allow is a typing error.
constexpr size_t kMostDevices = 65535;

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  unsigned long long value = 0;
  if (!ParseUnsigned(text, std::numeric_limits<T>::max(), &value)) return false;
  *out = static_cast<T>(value);
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read password file " + path;
    return false;
  }
  std::getline(in, *password);
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (password->empty()) {
    *error = "password file " + path + " holds no password on its first line";
    return false;
  }
  return true;
}

void SetCodeVersion(device::DeviceConfig* config, const std::string& description, const std::string& version) {
  for (auto& entry : config->codeVersions) {
    if (entry.first == description) {
      entry.second = version;
      return;
    }
  }
  config->codeVersions.emplace_back(description, version);
}

}  // namespace

std::string ProgramUsage() {
  return R"(Usage: kivo-device [OPTION]...
Emulates the storage service of a management controller: SOAP over HTTP and
HTTPS, and the local channel's Unix sockets, all backed by one device.

Roads:
  --listen ADDRESS         address of the HTTP and HTTPS ports (default 127.0.0.1)
  --http-port PORT         HTTP port (default 16992; 0 picks a free port)
  --no-http                serve no HTTP port
  --https-port PORT        HTTPS port (default 16993; 0 picks a free port);
                           HTTPS is served only when --cert is given
  --cert FILE              server certificate (PEM, chain allowed)
  --key FILE               server key (PEM, unencrypted; default: in --cert)
  --client-ca FILE         CA bundle that client certificates must chain to
  --require-client-cert    refuse TLS handshakes without a trusted client
                           certificate (needs --client-ca)
  --provider-dir DIR       directory of the local channel's sockets (default
                           $KIVOLIB_PROVIDER_DIR, else /run/kivolib)
  --local-sockets WHICH    primary, fallback, both or none (default primary)

Authentication:
  --user NAME              the account's user name (default admin)
  --password-file FILE     the account's password, first line of FILE; without
                           it KIVO_DEVICE_PASSWORD is used
  --auth-schemes LIST      schemes offered in a 401: digest (default), basic,
                           digest+basic, ntlm-only, negotiate or none (no
                           authentication); Basic is only accepted on paths
                           ending in .asmx
  --keytab FILE            Kerberos service keys that check Negotiate answers
                           (default $KRB5_KTNAME); only tickets for the
                           printed principal HTTP/host:port are accepted

Device:
  --state FILE             keep the state in this SQLite file (default: in
                           memory; created 0600); one emulator at a time
                           per file, by whatever name; not with --devices
  --legacy-mode true|false value of the "Legacy Mode" code version (False)
  --code-version DESC=VER  add or replace a code-versions entry (repeatable)
  --wrap-keys              send session keys wrapped
  --capacity BYTES         storage capacity
  --max-blocks N           most blocks the device holds
  --max-message-size N     answer of the local maximum-message-size query
  --timeouts A,B           the two timeout values, in seconds
  --api-version M.m        storage protocol version reported
  --max-registrations N    live registrations kept per application (default
                           256); one more evicts the oldest

Many devices (see the emulator's documentation):
  --devices N              serve N independent devices, each with its own
                           state, registrations, blocks, faults and roads;
                           device i on its own address counted up from
                           --listen (default 127.0.1.1; host bytes .0 and .255
                           are passed over), all on the same ports
  --port-per-device        all devices on --listen (default 127.0.0.1), on
                           ports counted up from --http-port and --https-port
                           (0: each a free port)
  --listen-list FILE       one listen address per line instead of counting
                           (sets --devices to the number of lines)
  --state-dir DIR          device i keeps its state in DIR/device-000i.db
                           (DIR made 0700 when missing; not with --state);
                           default: in memory
  --fault SEL:KIND[=VALUE][xCOUNT]
                           inject a fault into device SEL (a number, I-J or *)
                           on every request, or on COUNT requests; KIND is
                           status=CODE, broken-digest, wrong-sequence,
                           wrong-size=BYTES, short-read=BYTES, delay=MS, drop,
                           http-status=CODE, soap-fault or soap-status=CODE
                           (repeatable)
  Only device 1 serves the local channel.

Program:
  --ready-file FILE        written once every road serves: shell-style lines
                           HTTP_URL=, HTTPS_URL=, HTTP_PRINCIPAL=,
                           HTTPS_PRINCIPAL= (with a keytab), PRIMARY_SOCKET=,
                           FALLBACK_SOCKET= (all of device 1), DEVICES=,
                           DEVICE_<i>_HTTP_URL=, DEVICE_<i>_HTTPS_URL=, PID=;
                           removed at exit
  --verbose                one line per request on stderr (road, command,
                           sizes, statuses, time; never a secret)
  --request-log N          newest requests kept in memory (default 10000)
  --client-connections N   connections one client (an address, a local
                           process) may hold open per road; more are closed
                           (default 256; 0: no limit)
  --request-deadline SECS  time a request has to arrive whole (default 30;
                           0: no limit)
  --url-list FILE          written with the ready file: one URL per device and
                           line (HTTP, or HTTPS when only HTTPS is served), for
                           kivo --targets-file; removed at exit
  --help                   show this text
  --version                show the program's version

Under systemd (NOTIFY_SOCKET set) the program reports READY=1 once every road
serves and STOPPING=1 when it stops (Type=notify).

The bound URLs are printed on stdout once every road serves. SIGINT and
SIGTERM stop the emulator; SIGUSR1 empties every device's state without a
restart. Exit status: 0 after a clean stop, 1 when the emulator cannot start
(a port in use, a state file locked by another emulator), 2 for bad options.
)";
}

bool ParseProgramOptions(int argc, char** argv, ProgramOptions* options, std::string* error) {
  EmulatorOptions& e = options->emulator;
  e.httpPort = kDefaultHttpPort;
  e.httpsPort = kDefaultHttpsPort;
  e.enableHttp = true;
  std::string passwordFile;
  std::string keytab;
  std::string providerDir;
  std::string sockets = "primary";
  bool providerDirGiven = false;
  bool listenGiven = false;
  bool devicesGiven = false;

  int i = 1;
  std::string value;
  const char* option = nullptr;
  // True when argv[i] is `name`; its value comes after '=' or in the next
  // argument (a missing value sets *error).
  auto is = [&](const char* name) -> bool {
    std::string arg = argv[i];
    std::string prefix = std::string(name) + "=";
    option = name;
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      value = arg.substr(prefix.size());
      return true;
    }
    if (arg != name) return false;
    if (i + 1 >= argc) {
      *error = std::string(name) + " needs a value";
      return true;
    }
    value = argv[++i];
    return true;
  };

  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "--version") {
      (arg == "--version" ? options->version : options->help) = true;
      return true;
    }
    bool ok = true;
    if (arg == "--no-http") {
      e.enableHttp = false;
    } else if (arg == "--require-client-cert") {
      e.requireClientCertificate = true;
    } else if (arg == "--wrap-keys") {
      e.device.wrapKeys = true;
    } else if (arg == "--verbose") {
      e.verbose = true;
    } else if (is("--listen")) {
      e.listenAddress = value;
      listenGiven = true;
    } else if (is("--http-port")) {
      ok = ParseNumber(value, &e.httpPort);
    } else if (is("--https-port")) {
      ok = ParseNumber(value, &e.httpsPort);
    } else if (is("--cert")) {
      e.serverCertificate = value;
    } else if (is("--key")) {
      e.serverKey = value;
    } else if (is("--client-ca")) {
      e.clientCa = value;
    } else if (is("--provider-dir")) {
      providerDir = value;
      providerDirGiven = true;
    } else if (is("--local-sockets")) {
      sockets = value;
      ok = value == "primary" || value == "fallback" || value == "both" || value == "none";
    } else if (is("--user")) {
      e.user = value;
    } else if (is("--password-file")) {
      passwordFile = value;
    } else if (is("--auth-schemes")) {
      ok = roads::ParseAuthSchemes(value, &e.authSchemes);
    } else if (is("--keytab")) {
      keytab = value;
      ok = !value.empty();
    } else if (is("--state")) {
      e.device.stateFile = value;
    } else if (is("--legacy-mode")) {
      ok = value == "true" || value == "false";
      SetCodeVersion(&e.device, "Legacy Mode", value == "true" ? "True" : "False");
    } else if (is("--code-version")) {
      size_t eq = value.find('=');
      ok = eq != std::string::npos && eq != 0;
      if (ok) SetCodeVersion(&e.device, value.substr(0, eq), value.substr(eq + 1));
    } else if (is("--capacity")) {
      ok = ParseNumber(value, &e.device.capacityBytes);
    } else if (is("--max-blocks")) {
      ok = ParseNumber(value, &e.device.maxBlocks);
    } else if (is("--max-message-size")) {
      ok = ParseNumber(value, &e.device.localMaxMessageSize);
    } else if (is("--timeouts")) {
      size_t comma = value.find(',');
      ok = comma != std::string::npos && ParseNumber(value.substr(0, comma), &e.device.timeoutValue1) &&
           ParseNumber(value.substr(comma + 1), &e.device.timeoutValue2);
    } else if (is("--api-version")) {
      size_t dot = value.find('.');
      ok = dot != std::string::npos && ParseNumber(value.substr(0, dot), &e.device.apiMajor) &&
           ParseNumber(value.substr(dot + 1), &e.device.apiMinor);
    } else if (is("--max-registrations")) {
      ok = ParseNumber(value, &e.device.maxRegistrationsPerApplication) && e.device.maxRegistrationsPerApplication > 0;
    } else if (is("--request-log")) {
      ok = ParseNumber(value, &e.device.requestLogEntries);
    } else if (is("--client-connections")) {
      ok = ParseNumber(value, &e.maxConnectionsPerClient);
    } else if (is("--request-deadline")) {
      uint32_t seconds = 0;
      ok = ParseNumber(value, &seconds) && seconds <= 86400;
      e.requestDeadlineMs = seconds * 1000;
    } else if (is("--ready-file")) {
      options->readyFile = value;
    } else if (is("--url-list")) {
      options->urlList = value;
    } else if (arg == "--port-per-device") {
      options->portPerDevice = true;
    } else if (is("--devices")) {
      ok = ParseNumber(value, &options->devices) && options->devices >= 1 && options->devices <= kMostDevices;
      devicesGiven = true;
    } else if (is("--listen-list")) {
      if (!ReadListenList(value, &options->listenList, error)) return false;
    } else if (is("--state-dir")) {
      options->stateDir = value;
      ok = !value.empty();
    } else if (is("--fault")) {
      FleetFault fault;
      if (!ParseFleetFault(value, &fault, error)) {
        *error = "bad --fault '" + value + "': " + *error;
        return false;
      }
      options->faults.push_back(fault);
    } else {
      *error = "unknown option '" + arg + "' (see --help)";
      return false;
    }
    if (!error->empty()) return false;
    if (!ok) {
      *error = "bad value for " + std::string(option) + ": '" + value + "'";
      return false;
    }
    option = nullptr;
  }

  if (!options->listenList.empty()) {
    if (devicesGiven && options->devices != options->listenList.size()) {
      *error = "--devices " + std::to_string(options->devices) + " but the listen list names " +
               std::to_string(options->listenList.size()) + " addresses";
      return false;
    }
    options->devices = options->listenList.size();
    if (options->portPerDevice) {
      *error = "--listen-list and --port-per-device exclude each other";
      return false;
    }
  }
  if (devicesGiven && !listenGiven && !options->portPerDevice) e.listenAddress = kDefaultFirstDeviceAddress;
  if (!options->stateDir.empty() && !e.device.stateFile.empty()) {
    *error = "--state names one device's file; give --state-dir for many devices";
    return false;
  }
  if ((devicesGiven || options->devices > 1) && !e.device.stateFile.empty()) {
    *error = "--state and --devices exclude each other: give --state-dir for a state file per device";
    return false;
  }
  for (const FleetFault& fault : options->faults) {
    if (fault.last != FleetFault::kAllDevices && fault.last > options->devices) {
      *error = "--fault names device " + std::to_string(fault.last) + " but there are " +
               std::to_string(options->devices);
      return false;
    }
  }

  if (sockets == "primary") {
    e.servePrimary = true;
    e.serveFallback = false;
  } else if (sockets == "fallback") {
    e.servePrimary = false;
    e.serveFallback = true;
  } else if (sockets == "both") {
    e.servePrimary = e.serveFallback = true;
  }
  if (sockets != "none") {
    const char* env = std::getenv("KIVOLIB_PROVIDER_DIR");
    if (!providerDirGiven && env != nullptr && *env != '\0') {
      providerDir = env;
      providerDirGiven = true;
    }
    e.providerDir = providerDirGiven ? providerDir : kDefaultProviderDir;
    options->providerDirDefaulted = !providerDirGiven;
  }
  e.enableHttps = !e.serverCertificate.empty();
  if (!e.enableHttps && (!e.serverKey.empty() || !e.clientCa.empty() || e.requireClientCertificate)) {
    *error = "--key, --client-ca and --require-client-cert need --cert";
    return false;
  }
  if (e.requireClientCertificate && e.clientCa.empty()) {
    *error = "--require-client-cert needs --client-ca";
    return false;
  }

  if (!passwordFile.empty()) {
    if (!ReadPasswordFile(passwordFile, &e.password, error)) return false;
  } else if (const char* env = std::getenv("KIVO_DEVICE_PASSWORD")) {
    e.password = env;
  }
  const bool negotiate = (e.authSchemes & roads::kAuthNegotiate) != 0;
  if (!keytab.empty() && !negotiate) {
    *error = "--keytab needs negotiate in --auth-schemes";
    return false;
  }
  if (negotiate && keytab.empty()) {
    // The acceptor takes KRB5_KTNAME by itself; naming it here makes the
    // program's Kerberos explicit, and without either no answer is accepted.
    const char* env = std::getenv("KRB5_KTNAME");
    if (env != nullptr) keytab = env;
  }
  e.keytab = keytab;
  // Only the schemes that check a password need one; Negotiate checks
  // tickets and NTLM is never accepted.
  bool httpRoads = e.enableHttp || e.enableHttps;
  const bool checksPassword = (e.authSchemes & (roads::kAuthDigest | roads::kAuthBasic)) != 0;
  if (httpRoads && checksPassword && e.password.empty()) {
    *error = "no password: give --password-file or set KIVO_DEVICE_PASSWORD (or --auth-schemes none)";
    return false;
  }
  return true;
}

FleetOptions FleetOf(const ProgramOptions& options, const EmulatorOptions& emulator) {
  FleetOptions fleet;
  fleet.base = emulator;
  fleet.devices = options.devices;
  fleet.portPerDevice = options.portPerDevice;
  fleet.listenList = options.listenList;
  fleet.stateDir = options.stateDir;
  fleet.faults = options.faults;
  return fleet;
}

}  // namespace kivo::emulator
