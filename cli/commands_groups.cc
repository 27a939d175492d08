// Commands for permission groups and their members: groups, group
// add|info|rename|perms|rm, members add|ls|rm.
#include <algorithm>

#include "command.h"
#include "device_words.h"
#include "failure.h"
#include "format.h"
#include "listing.h"
#include "table.h"

namespace kivo::cli {
namespace {

// Members travel as many to a request as fit in the largest message; a
// device with smaller messages refuses a batch as too large (4099), and the
// batch is then halved.
constexpr uint32_t kMemberBatch = kListPageCapacity;

uint32_t ScopeOption(const Invocation& inv) {
  uint32_t scope = kScopeApplication;
  if (inv.args.Has("scope") && !ParseScope(inv.args.Value("scope"), &scope)) {
    throw InvalidArgument("--scope takes app or device");
  }
  return scope;
}

uint32_t PermissionsArgument(const std::string& text) {
  uint32_t permissions = 0;
  if (!ParseU32(text, &permissions)) {
    throw InvalidArgument("\"" + text + "\" is not a permissions word (a number, decimal or 0x hexadecimal)");
  }
  return permissions;
}

std::vector<uint32_t> MemberArguments(const Invocation& inv) {
  std::vector<uint32_t> members;
  for (size_t i = 1; i < inv.args.arguments.size(); ++i) {
    uint32_t m = 0;
    if (!ParseU32(inv.args.arguments[i], &m)) {
      throw InvalidArgument("\"" + inv.args.arguments[i] + "\" is not a member (a number: an application ID)");
    }
    members.push_back(m);
  }
  return members;
}

std::string GroupWords(uint32_t handle) { return "group " + std::to_string(handle); }

std::vector<uint32_t> ListMembers(const Application& app, uint32_t scope, uint32_t group) {
  return ReadWholeList(app, "the members of " + GroupWords(group),
                       [&](uint32_t start, uint32_t* total, uint32_t* count, uint32_t* entries) {
                         return KIVOLIB_GetPermissionsGroupMembers(app.handle(), scope, group, start, total, count,
                                                                   entries);
                       });
}

Reply RunGroups(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  Reply reply;
  json::Value list = json::Value::Array();
  Table table({"HANDLE", "PERMISSIONS", "NAME"});
  const std::vector<uint32_t> handles = ListGroups(app, scope);
  for (uint32_t h : handles) {
    const GroupInfo g = DescribeGroup(app, scope, h);
    list.Push(ToJson(g));
    table.Add({std::to_string(h), Hex32(g.permissions), g.name});
  }
  reply.json.Set("scope", ScopeName(scope)).Set("groups", list).Set("count", handles.size());
  if (handles.empty()) {
    inv.Note("no groups in scope " + ScopeName(scope));
  } else {
    reply.text = table.Render();
  }
  return reply;
}

Reply RunGroupAdd(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const std::string& name = inv.args.arguments[0];
  CheckName(name, kGroupNameLimit, "group");
  const uint32_t permissions = inv.args.Has("perms") ? PermissionsArgument(inv.args.Value("perms")) : 0;
  uint32_t handle = 0;
  app.Check(KIVOLIB_AddPermissionsGroupUtf8(app.handle(), scope, permissions, name.c_str(), &handle),
            "cannot add group \"" + name + "\"");
  Reply reply;
  reply.json.Set("handle", handle).Set("scope", ScopeName(scope)).Set("name", name).Set("permissions", permissions);
  reply.text = std::to_string(handle) + "\n";
  reply.done = GroupWords(handle) + " \"" + name + "\" was added in scope " + ScopeName(scope);
  inv.Note("added " + GroupWords(handle) + " \"" + name + "\" in scope " + ScopeName(scope));
  return reply;
}

Reply RunGroupInfo(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const uint32_t handle = ResolveGroup(app, scope, inv.args.arguments[0]);
  const GroupInfo g = DescribeGroup(app, scope, handle);
  const std::vector<uint32_t> members = ListMembers(app, scope, handle);
  Reply reply;
  reply.json = ToJson(g);
  reply.json.Set("members", members.size());
  reply.text = KeyValues({{"group", std::to_string(handle)},
                          {"name", g.name},
                          {"scope", ScopeName(scope)},
                          {"permissions", Hex32(g.permissions)},
                          {"members", std::to_string(members.size())}});
  return reply;
}

Reply RunGroupRename(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const uint32_t handle = ResolveGroup(app, scope, inv.args.arguments[0]);
  const std::string& name = inv.args.arguments[1];
  CheckName(name, kGroupNameLimit, "group");
  app.Check(KIVOLIB_SetPermissionsGroupNameUtf8(app.handle(), scope, handle, name.c_str()),
            "cannot rename " + GroupWords(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("name", name);
  inv.Note(GroupWords(handle) + " is now \"" + name + "\"");
  return reply;
}

Reply RunGroupPerms(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const uint32_t handle = ResolveGroup(app, scope, inv.args.arguments[0]);
  const uint32_t permissions = PermissionsArgument(inv.args.arguments[1]);
  app.Check(KIVOLIB_SetPermissionsGroupPermissions(app.handle(), scope, handle, permissions),
            "cannot change the permissions of " + GroupWords(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("permissions", permissions);
  inv.Note(GroupWords(handle) + " now has permissions " + Hex32(permissions));
  return reply;
}

Reply RunGroupRm(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const uint32_t handle = ResolveGroup(app, scope, inv.args.arguments[0]);
  app.Check(KIVOLIB_RemovePermissionsGroup(app.handle(), scope, handle), "cannot remove " + GroupWords(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("removed", true);
  inv.Note("removed " + GroupWords(handle));
  return reply;
}

using MemberCall = uint32_t (*)(ApplicationHandle, uint32_t, uint32_t, uint32_t, const uint32_t*);

// Sends members in batches, halving a batch the session finds too large.
void SendMembers(const Application& app, MemberCall call, uint32_t scope, uint32_t group,
                 const std::vector<uint32_t>& members, const std::string& what) {
  size_t done = 0;
  uint32_t batch = kMemberBatch;
  while (done < members.size()) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(batch, members.size() - done));
    const uint32_t r = call(app.handle(), scope, group, n, members.data() + done);
    if (r == KIVOLIB_STATUS_INVALID_PARAMETER && n > 1) {
      batch = n / 2;
      continue;
    }
    app.Check(r, what);
    done += n;
  }
}

Reply RunMembersChange(Invocation& inv, bool add) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const uint32_t handle = ResolveGroup(app, scope, inv.args.arguments[0]);
  const std::vector<uint32_t> members = MemberArguments(inv);
  SendMembers(app, add ? KIVOLIB_AddPermissionsGroupMembers : KIVOLIB_RemovePermissionsGroupMembers, scope, handle,
              members, std::string(add ? "cannot add members to " : "cannot remove members from ") + GroupWords(handle));
  Reply reply;
  json::Value list = json::Value::Array();
  for (uint32_t m : members) list.Push(m);
  reply.json.Set("handle", handle).Set(add ? "added" : "removed", list);
  inv.Note(std::string(add ? "added " : "removed ") + std::to_string(members.size()) +
           (members.size() == 1 ? " member" : " members") + (add ? " to " : " from ") + GroupWords(handle));
  return reply;
}

Reply RunMembersAdd(Invocation& inv) { return RunMembersChange(inv, true); }
Reply RunMembersRm(Invocation& inv) { return RunMembersChange(inv, false); }

Reply RunMembersLs(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t scope = ScopeOption(inv);
  const uint32_t handle = ResolveGroup(app, scope, inv.args.arguments[0]);
  const std::vector<uint32_t> members = ListMembers(app, scope, handle);
  Reply reply;
  json::Value list = json::Value::Array();
  for (uint32_t m : members) {
    list.Push(m);
    reply.text += std::to_string(m) + "\n";
  }
  reply.json.Set("handle", handle).Set("members", list).Set("count", members.size());
  if (members.empty()) inv.Note(GroupWords(handle) + " has no members");
  return reply;
}

const OptionSpec kScope = {"scope", "S", "app (the application's own groups, the default) or device (device-wide)"};
const char kGroupArgument[] = "GROUP is a handle or a name within the scope.";

}  // namespace

std::vector<CommandSpec> GroupCommands() {
  return {
      {"groups", "[--scope S]", "list the permission groups of a scope", "", {kScope}, 0, 0, Needs::kReadingApplication,
       RunGroups},
      {"group add", "NAME [--perms P] [--scope S]", "add a permission group and print its handle",
       "Names have up to 16 UTF-8 bytes. P is the group's permissions word (a number, default 0), which the "
       "device stores and reports.",
       {kScope, {"perms", "P", "the permissions word"}}, 1, 1, Needs::kApplication, RunGroupAdd},
      {"group info", "GROUP [--scope S]", "describe a group", kGroupArgument, {kScope}, 1, 1, Needs::kReadingApplication,
       RunGroupInfo},
      {"group rename", "GROUP NEWNAME [--scope S]", "rename a group", kGroupArgument, {kScope}, 2, 2,
       Needs::kApplication, RunGroupRename},
      {"group perms", "GROUP P [--scope S]", "set a group's permissions word", kGroupArgument, {kScope}, 2, 2,
       Needs::kApplication, RunGroupPerms},
      {"group rm", "GROUP [--scope S]", "remove a group", kGroupArgument, {kScope}, 1, 1, Needs::kApplication,
       RunGroupRm},
      {"members add", "GROUP MEMBER... [--scope S]", "add members (application IDs) to a group", kGroupArgument,
       {kScope}, 2, kAnyCount, Needs::kApplication, RunMembersAdd},
      {"members ls", "GROUP [--scope S]", "list a group's members", kGroupArgument, {kScope}, 1, 1,
       Needs::kReadingApplication, RunMembersLs},
      {"members rm", "GROUP MEMBER... [--scope S]", "remove members from a group", kGroupArgument, {kScope}, 2,
       kAnyCount, Needs::kApplication, RunMembersRm},
  };
}

}  // namespace kivo::cli
