// The commands about the configuration file: kivo devices lists the
// configured devices and how each is reached, kivo targets shows what a
// selection (-d, --targets, --targets-file) resolves to. Both work offline
// and never show a secret: a password is named by where it comes from.
#include <functional>
#include <set>

#include "command.h"
#include "failure.h"
#include "format.h"
#include "host_range.h"
#include "table.h"
#include "targets.h"

namespace kivo::cli {
namespace {

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string Certificate(const Target& t) {
  if (!t.certPath.empty()) return t.certPath;
  if (!t.certName.empty()) return "store: " + t.certName;
  return t.kerberos ? "kerberos" : "";
}

json::Value TargetJson(const Target& t) {
  json::Value o = json::Value::Object();
  o.Set("name", t.name).Set("url", t.url.empty() ? json::Value() : json::Value(t.url));
  o.Set("local", t.url.empty());
  o.Set("user", t.user.empty() ? json::Value() : json::Value(t.user));
  o.Set("passwordSource", t.passwordSource.empty() ? json::Value() : json::Value(t.passwordSource));
  o.Set("caFile", t.caFile.empty() ? json::Value() : json::Value(t.caFile));
  o.Set("cert", t.certPath.empty() ? json::Value() : json::Value(t.certPath));
  o.Set("certName", t.certName.empty() ? json::Value() : json::Value(t.certName));
  o.Set("kerberos", t.kerberos);
  json::Value identity = json::Value::Object();
  identity.Set("vendor", t.appVendor).Set("name", t.appName).Set("version", t.appVersion);
  o.Set("identity", identity);
  if (t.hostUuid) o.Set("hostUuid", FormatGuid(t.hostUuid->data()));
  return o;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

Reply RunDevices(Invocation& inv) {
  const DeviceConfig config = LoadConfig(inv.args);
  const bool expand = inv.args.Flag("expand");
  // Which entries: all, or those the arguments name (a group: its devices).
  std::vector<const DeviceEntry*> entries;
  std::set<std::string> hostsWanted;  // hosts of range entries named alone
  std::set<const DeviceEntry*> picked;
  std::set<const DeviceEntry*> whole;  // named themselves, not by one host
  std::function<void(const std::string&)> want = [&](const std::string& name) {
    if (const DeviceEntry* d = config.FindDevice(name)) {
      whole.insert(d);
      if (picked.insert(d).second) entries.push_back(d);
    } else if (const GroupEntry* g = config.FindGroup(name)) {
      for (const std::string& m : g->members) want(m);
    } else if (const DeviceEntry* r = config.FindHost(name)) {
      hostsWanted.insert(name);
      if (picked.insert(r).second) entries.push_back(r);
    } else if (!config.exists) {
      throw NotFound("no device named " + TerminalSafe(name) + ": " + TerminalSafe(config.path) +
                     " does not exist; see docs/fleet.md");
    } else {
      throw NotFound("no device or group named " + TerminalSafe(name) + " in " + TerminalSafe(config.path));
    }
  };
  if (inv.args.arguments.empty()) {
    for (const DeviceEntry& d : config.devices) {
      entries.push_back(&d);
      whole.insert(&d);
    }
  } else {
    for (const std::string& a : inv.args.arguments) want(a);
  }

  Reply reply;
  reply.json.Set("config", config.path).Set("exists", config.exists);
  json::Value devices = json::Value::Array();
  Table table({"NAME", "URL", "USER", "PASSWORD", "CA FILE", "CERTIFICATE", "GROUPS"});
  for (const DeviceEntry* d : entries) {
    const std::vector<std::string> groups = config.GroupsOf(d->name);
    if (!d->IsRange()) {
      const Target t = DescribeTarget(config, *d, "", inv.args);
      json::Value o = TargetJson(t);
      o.Set("groups", [&] {
        json::Value a = json::Value::Array();
        for (const std::string& g : groups) a.Push(g);
        return a;
      }());
      devices.Push(o);
      table.Add({t.name, t.url.empty() ? "local device" : t.url, OrDash(t.user), OrDash(t.passwordSource),
                 OrDash(t.caFile), OrDash(Certificate(t)), OrDash(Joined(groups))});
      continue;
    }
    // A range entry: the template once, or every host with --expand.
    const std::string text = Joined(d->hostsText);
    const Target t = DescribeTarget(config, *d, "{host}", inv.args);
    json::Value o = TargetJson(t);
    o.Set("name", d->name).Set("hosts", text).Set("count", static_cast<unsigned long>(d->hosts.size()));
    json::Value g = json::Value::Array();
    for (const std::string& name : groups) g.Push(name);
    o.Set("groups", g);
    const bool someHosts = whole.count(d) == 0;  // only the hosts named
    if (!expand && !someHosts) {
      devices.Push(o);
      table.Add({d->name + ": " + FoldHostNames(d->hosts) + " (" + std::to_string(d->hosts.size()) + " devices)",
                 t.url, OrDash(t.user), OrDash(t.passwordSource), OrDash(t.caFile), OrDash(Certificate(t)),
                 OrDash(Joined(groups))});
      continue;
    }
    json::Value members = json::Value::Array();
    std::vector<std::string> rowGroups = groups;
    rowGroups.insert(rowGroups.begin(), d->name);
    for (const std::string& h : d->hosts) {
      if (someHosts && hostsWanted.count(h) == 0) continue;
      const Target m = DescribeTarget(config, *d, h, inv.args);
      members.Push(TargetJson(m));
      table.Add({m.name, m.url, OrDash(m.user), OrDash(m.passwordSource), OrDash(m.caFile), OrDash(Certificate(m)),
                 OrDash(Joined(rowGroups))});
    }
    o.Set("members", members);
    devices.Push(o);
  }
  json::Value groupList = json::Value::Array();
  for (const GroupEntry& g : config.groups) {
    json::Value members = json::Value::Array();
    for (const std::string& m : g.members) members.Push(m);
    json::Value o = json::Value::Object();
    o.Set("name", g.name).Set("members", members);
    groupList.Push(o);
  }
  reply.json.Set("devices", devices).Set("groups", groupList);
  if (!config.exists) {
    inv.Note(config.path + " does not exist: no devices are configured (see docs/fleet.md)");
    return reply;
  }
  reply.text = table.Render();
  if (inv.args.arguments.empty() && !config.groups.empty()) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const GroupEntry& g : config.groups) lines.push_back({g.name, Joined(g.members)});
    reply.text += "\ngroups:\n" + KeyValues(lines);
  }
  return reply;
}

Reply RunTargets(Invocation& inv) {
  const TargetSelection selection = SelectTargets(inv.args);
  Reply reply;
  json::Value list = json::Value::Array();
  Table table({"NAME", "URL", "USER", "PASSWORD"});
  for (const Target& t : selection.targets) {
    list.Push(TargetJson(t));
    table.Add({t.name, t.url.empty() ? "local device" : t.url, OrDash(t.user), OrDash(t.passwordSource)});
  }
  reply.json.Set("fleet", selection.fleet).Set("count", static_cast<unsigned long>(selection.targets.size()));
  reply.json.Set("targets", list);
  reply.text = table.Render();
  inv.Note(std::to_string(selection.targets.size()) + (selection.targets.size() == 1 ? " target" : " targets") +
           (selection.fleet ? " (fleet output)" : ""));
  return reply;
}

}  // namespace

std::vector<CommandSpec> DeviceCommands() {
  return {
      {"devices", "[NAME...]", "list the configured devices, range entries and groups (offline)",
       "Reads the configuration (--config FILE, else KIVO_CONFIG, else ~/.config/kivo/devices.toml) and shows each "
       "device's URL, user, where its password comes from (never the password), CA file, certificate and groups. "
       "NAME limits the list to those devices, range entries, hosts or groups.",
       {{"expand", nullptr, "show every host of a range entry on its own line"}},
       0, kAnyCount, Needs::kNothing, RunDevices, true},
      {"targets", "", "show the devices that -d, --targets or --targets-file select, and check their credentials",
       "Resolves the selection as any command would: reads the configuration, expands the host ranges, and reads "
       "(or asks for) the passwords, so that a missing or exposed password file shows here. Contacts no device.",
       {},
       0, 0, Needs::kNothing, RunTargets, true},
  };
}

}  // namespace kivo::cli
