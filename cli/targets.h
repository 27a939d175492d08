// Which devices one kivo run works on, and how each is reached: the named
// devices and groups of the configuration file (devices.toml), host ranges
// (--targets "bmc[001-250].lab.example"), a targets file, or — when none of
// them is given — the one device of --url / KIVO_URL as before.
//
// Selecting resolves everything that can fail before any device is asked:
// an unknown name, a bad range, a password file that others can read, a
// missing password (asked for once at the terminal, here, never on a worker
// thread). ConnectionFor then only builds records, so the fan-out's worker
// threads call it without blocking on the user.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "device_config.h"
#include "session.h"

namespace kivo::cli {

using HostUuid = std::array<uint8_t, 16>;  // the library's byte layout (as KIVOLIB_GetHostUUID gives it)

struct Target {
  // What records and prefixes call it: the configuration's device name, a
  // host of a range, or the target text as given (a URL).
  std::string name;
  std::string url;  // the service URL; empty: this machine's local device
  std::string user;  // empty: none (Kerberos, a certificate, the local device)
  std::string caFile;    // empty: KIVOLIB_CA_FILE or the system store
  std::string certPath;  // client certificate, PEM file with its key
  std::string certName;  // client certificate from the user's store
  bool kerberos = false;
  std::string appVendor, appName, appVersion;  // always set (defaults applied)
  std::optional<HostUuid> hostUuid;            // none: the library's own host identifier
  // Where the password came from, for `kivo devices` and messages: "file
  // PATH", "environment NAME", "prompt", "" (none needed). Never the value.
  std::string passwordSource;
  // Index into the selection's password store; -1: no password.
  int password = -1;
};

// The secrets of one selection, read once per source (a file read by 250
// devices is read once), kept in SecretMemory until the selection goes.
class PasswordStore;

struct TargetSelection {
  std::vector<Target> targets;
  // True for fan-out output (JSON Lines, prefixed lines): targets came from
  // a group, a host range, a targets file, or several names. False for a
  // run on one device picked by name (-d NAME) or by --url: the classic
  // single-device output.
  bool fleet = false;
  std::shared_ptr<PasswordStore> passwords;
};

// Throws Failure (usage, invalid argument, file or credentials exit codes)
// with a message that names the file, the line and what to do. Never
// returns an empty selection: no -d/--targets/--targets-file gives the one
// target of --url/KIVO_URL (or the local device), fleet false.
//
// The library reads the local channel's folder from the environment of the
// whole process; SelectTargets sets KIVOLIB_PROVIDER_DIR (a local device's
// provider_dir), so call it before the library starts and before any other
// thread runs. Local devices with different folders are refused. Each
// target's CA file is set on the thread that works on it.
TargetSelection SelectTargets(const ParsedArgs& args);

// The connection record of one target (its password copied from the store).
// Thread-safe; never prompts, never reads a file.
std::unique_ptr<Connection> ConnectionFor(const TargetSelection& selection, const Target& target);

Identity IdentityFor(const Target& target);

// The text form kivo host-id prints (8-4-4-4-12 hex digits) as the bytes the
// library uses: the inverse of FormatGuid. False for any other text.
bool ParseHostUuid(const std::string& text, HostUuid* out);

// --host-uuid as bytes; none when not given. Throws Failure (invalid
// argument) for a text ParseHostUuid refuses.
std::optional<HostUuid> HostUuidOption(const ParsedArgs& args);

// The configuration this run uses (--config, KIVO_CONFIG or the default
// path); a missing default file gives exists = false. Throws Failure.
DeviceConfig LoadConfig(const ParsedArgs& args);

// The target of one configured device (host empty) or of one host of a
// range entry, settings resolved as a selection would, without reading any
// password (password stays -1; passwordSource says where it would come
// from). Throws Failure.
Target DescribeTarget(const DeviceConfig& config, const DeviceEntry& entry, const std::string& host,
                      const ParsedArgs& args);

}  // namespace kivo::cli
