// Commands about the library and this machine rather than the application:
// version, host-id and decode.
#include <cstdlib>
#include <fstream>

#include "command.h"
#include "credentials.h"
#include "failure.h"
#include "format.h"
#include "table.h"
#include "targets.h"

#ifndef KIVO_VERSION
#define KIVO_VERSION "unknown"
#endif

namespace kivo::cli {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The UUID= value of the settings file as bytes; empty when absent or
// unreadable (the file's format: NAME=VALUE lines, two hex digits a byte).
std::string StoredUuid(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "UUID=") != 0) continue;
    std::string hex = line.substr(5);
    while (!hex.empty() && (hex.back() == '\r' || hex.back() == ' ' || hex.back() == '\t')) hex.pop_back();
    if (hex.size() % 2 != 0 || hex.size() > 32) return "";
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
      uint32_t b = 0;
      if (!ParseU32("0x" + hex.substr(i, 2), &b)) return "";
      bytes += static_cast<char>(b);
    }
    return bytes;
  }
  return "";
}

Reply RunVersion(Invocation& inv) {
  const Library& lib = *inv.library;
  const std::string libraryVersion =
      std::to_string(lib.major) + "." + std::to_string(lib.minor) + "." + std::to_string(lib.revision);
  Reply reply;
  json::Value library = json::Value::Object();
  library.Set("version", libraryVersion).Set("major", lib.major).Set("minor", lib.minor).Set("revision", lib.revision);
  reply.json.Set("kivo", KIVO_VERSION).Set("library", library);
  std::vector<std::pair<std::string, std::string>> lines = {{"kivo", KIVO_VERSION}, {"library", libraryVersion}};

  if (!inv.args.Flag("library")) {
    std::unique_ptr<Connection> c = inv.connect(inv.args);
    ApiVersion version{};
    const uint32_t r = c->url.empty()
                           ? KIVOLIB_GetAPIVersionUtf8(nullptr, nullptr, nullptr, &version)
                           : KIVOLIB_GetAPIVersionExUtf8(&version, c->User(), c->Password(), c->Url(), c->Options());
    c->password.Clear();
    if (r != KIVOLIB_STATUS_SUCCESS) {
      const std::string where = c->url.empty() ? "the local device" : c->url;
      CallContext context = TargetContext(
          "library " + libraryVersion + "; cannot ask " + where + " for its API version", *c, nullptr);
      if (r == KIVOLIB_STATUS_NO_TARGET && c->url.empty()) {
        context.hint = "Give the device's URL with --url or KIVO_URL (kivo version --library shows the library alone).";
      }
      throw ResultFailure(r, context);
    }
    const std::string api = std::to_string(version.Major) + "." + std::to_string(version.Minor);
    json::Value device = json::Value::Object();
    device.Set("apiVersion", api)
        .Set("major", static_cast<unsigned>(version.Major))
        .Set("minor", static_cast<unsigned>(version.Minor))
        .Set("target", c->url.empty() ? "local" : c->url);
    reply.json.Set("device", device);
    lines.push_back({"device API", api + " (" + (c->url.empty() ? std::string("local device") : c->url) + ")"});
  }
  reply.text = KeyValues(lines);
  return reply;
}

// The host identifier a run would register with when it is not the
// library's own: --host-uuid, else the host_uuid of the one device -d names
// (or of [defaults]). *source and *where say which.
std::optional<HostUuid> ChosenHostUuid(const ParsedArgs& args, std::string* source, std::string* where) {
  if (std::optional<HostUuid> option = HostUuidOption(args)) {
    *source = "option";
    *where = "--host-uuid";
    return option;
  }
  if (!args.Has("device")) return std::nullopt;
  const DeviceConfig config = LoadConfig(args);
  const std::string name = args.Value("device");
  const DeviceEntry* entry = config.FindDevice(name);
  std::string host;
  if (entry == nullptr && (entry = config.FindHost(name)) != nullptr) host = name;
  if (entry == nullptr || (entry->IsRange() && host.empty())) {
    if (config.FindGroup(name) != nullptr || entry != nullptr) {
      throw UsageError("kivo host-id shows the identifier of one device: give -d with one device's name, not a "
                       "group or range entry");
    }
    throw NotFound(config.exists ? "no device named " + TerminalSafe(name) + " in " + TerminalSafe(config.path)
                                 : "no device named " + TerminalSafe(name) + ": " + TerminalSafe(config.path) +
                                       " does not exist; see docs/fleet.md");
  }
  const Target t = DescribeTarget(config, *entry, host, args);
  if (!t.hostUuid) return std::nullopt;
  *source = "config";
  *where = config.path + " (" + name + ")";
  return t.hostUuid;
}

Reply RunHostId(Invocation& inv) {
  const bool init = inv.args.Flag("init");
  std::string chosenSource, chosenWhere;
  if (const std::optional<HostUuid> chosen = ChosenHostUuid(inv.args, &chosenSource, &chosenWhere)) {
    if (init) throw UsageError("--init stores this machine's own identifier; give it without --host-uuid or -d");
    Reply reply;
    reply.json.Set("hostId", FormatGuid(chosen->data())).Set("source", chosenSource).Set("file", chosenWhere);
    reply.text = FormatGuid(chosen->data()) + "\n";
    inv.Note("the identifier comes from " + chosenWhere + ", not from this machine");
    return reply;
  }
  const std::string settings = EnvOr("KIVOLIB_SETTINGS_FILE", "/etc/kivolib/settings");
  const std::string product = EnvOr("KIVOLIB_PRODUCT_UUID_FILE", "/sys/class/dmi/id/product_uuid");
  uint8_t uuid[16];
  const uint32_t r = KIVOLIB_GetHostUUID(uuid);
  if (r != KIVOLIB_STATUS_SUCCESS) {
    CallContext context;
    context.what = init ? "cannot store a host identifier" : "cannot get the host identifier";
    if (r == KIVOLIB_STATUS_GENERAL_FAILURE) {
      context.hint = init ? "This machine has no usable product UUID (" + product + "), and " + settings +
                                " cannot be written by this user: run it as root (sudo kivo host-id --init)."
                          : "This machine has no usable product UUID (" + product +
                                ") and no identifier is stored in " + settings +
                                ". Store one once, as root: sudo kivo host-id --init";
    }
    throw ResultFailure(r, context);
  }
  const std::string stored = StoredUuid(settings);
  const bool fromSettings =
      !stored.empty() && std::string(reinterpret_cast<const char*>(uuid), stored.size()) == stored;
  Reply reply;
  reply.json.Set("hostId", FormatGuid(uuid))
      .Set("source", fromSettings ? "settings" : "product")
      .Set("file", fromSettings ? settings : product);
  reply.text = FormatGuid(uuid) + "\n";
  if (fromSettings) {
    inv.Note("the identifier is stored in " + settings + " (this machine has no usable product UUID)");
  } else {
    inv.Note(std::string("the identifier is the machine's product UUID (") + product + ")" +
             (init ? "; nothing needs to be stored" : ""));
  }
  return reply;
}

Reply RunDecode(Invocation& inv) {
  uint32_t code = 0;
  const std::string& text = inv.args.arguments[0];
  if (!ParseU32(text, &code)) throw InvalidArgument("\"" + text + "\" is not a number (decimal or 0x hexadecimal)");
  Reply reply;
  if (inv.args.Flag("network")) {
    const std::string meaning = ExplainNetworkError(code);
    reply.json.Set("networkError", code).Set("message", meaning);
    reply.text = "network error " + std::to_string(code) + ": " + meaning + "\n";
    return reply;
  }
  const CodeExplanation e = ExplainCode(code);
  reply.json.Set("code", code).Set("name", e.name);
  if (!e.deviceStatus.empty()) reply.json.Set("deviceStatus", e.deviceStatus).Set("deviceStatusNamedBy", "kivo-device");
  reply.json.Set("message", e.sentence).Set("exitCode", static_cast<int>(e.exit));
  reply.text = std::to_string(code) + " (" + Hex32(code) + ") " + e.name + DeviceStatusLabel(e) + "\n  " +
               e.sentence + "\n  kivo exits with " +
               std::to_string(static_cast<int>(e.exit)) + " (" + ExitName(e.exit) + ")\n";
  return reply;
}

}  // namespace

std::vector<CommandSpec> LocalCommands() {
  return {
      {"version", "", "show the library's version and the device's storage API version",
       "Without --url (or KIVO_URL) the local device is asked.",
       {{"library", nullptr, "show only the versions of kivo and the library; ask no device"}},
       0, 0, Needs::kLibrary, RunVersion},
      {"host-id", "", "show this machine's host identifier (--init: store one, as root)",
       "The host identifier binds registrations to this machine. It is the machine's product UUID; where there is "
       "none that is usable, a random identifier is created once and stored machine-wide in the settings file "
       "(KIVOLIB_SETTINGS_FILE, else /etc/kivolib/settings), which only root can write. Run kivo host-id --init "
       "once as root on such a machine.",
       {{"init", nullptr, "store the identifier now when the machine needs one (run as root)"}},
       0, 0, Needs::kLibrary, RunHostId, true},
      {"decode", "CODE", "explain a result code (decimal or 0x hex), offline",
       "Names and explains library result codes and device statuses, and tells the exit code kivo gives for it.",
       {{"network", nullptr, "CODE is a network error value (the detail of 4103)"}},
       1, 1, Needs::kNothing, RunDecode},
  };
}

}  // namespace kivo::cli
