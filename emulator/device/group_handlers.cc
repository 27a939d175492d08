// Permission groups and their members. A group belongs to the application
// that created it and lives in one scope: scope 0 (application) groups are
// seen only by their owner, scope 1 (device) groups by every application.
// A group is found only under its own scope. Only the owner renames, changes
// permissions, removes, or adds and removes members; the permissions word is
// stored and reported, never interpreted.
#include <functional>
#include <set>

#include "device/handlers.h"
#include "device/message_reader.h"
#include "device/statuses.h"
#include "protocol/wire_string.h"

namespace kivo::device {

namespace {

constexpr uint32_t kApplicationScope = 0;
constexpr uint32_t kDeviceScope = 1;

bool IsValidScope(uint32_t scope) { return scope == kApplicationScope || scope == kDeviceScope; }

// Status of using group handle in scope for a look (change false) or a change
// (change true) by the caller; *out receives the group on success.
uint32_t FindGroup(CommandContext& ctx, uint32_t scope, uint32_t handle, bool change, GroupRecord* out) {
  ctx.log.params["scope"] = scope;
  ctx.log.params["group"] = handle;
  if (!IsValidScope(scope)) return status::kInvalidScope;
  std::optional<GroupRecord> group = ctx.store.GetGroup(handle);
  if (!group || group->scope != scope || (group->scope == kApplicationScope && group->owner != ctx.application)) {
    return status::kUnknownGroup;
  }
  if (change && group->owner != ctx.application) return status::kAccessDenied;
  *out = *group;
  return status::kSuccess;
}

// Reads the leading scope and group handle, lets rest read (and log) the
// parameters that follow, requires the request to end there, and finds the
// group for a look or a change. Returns the status; *out receives the group.
uint32_t OpenGroup(CommandContext& ctx, bool change, const std::function<bool(ParamReader&)>& rest,
                   GroupRecord* out) {
  ParamReader in(ctx.params);
  uint32_t scope = 0;
  uint32_t handle = 0;
  if (!in.U32(&scope) || !in.U32(&handle) || (rest && !rest(in)) || !in.AtEnd()) return status::kMalformedRequest;
  return FindGroup(ctx, scope, handle, change, out);
}

// Reads the member count and that many entries.
bool ReadMembers(CommandContext& ctx, ParamReader& in, std::vector<uint32_t>* members) {
  uint32_t count = 0;
  base::ByteView entries;
  if (!in.U32(&count) || !in.Bytes(static_cast<size_t>(count) * 4u, &entries)) return false;
  ctx.log.params["count"] = count;
  members->resize(count);
  for (uint32_t i = 0; i < count; ++i) entries.U32At(static_cast<size_t>(i) * 4u, &(*members)[i]);
  return true;
}

}  // namespace

CommandResult AddGroup(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t scope = 0;
  uint32_t permissions = 0;
  std::string name;
  if (!in.U32(&scope) || !in.U32(&permissions) || !in.WireString(&name) || !in.AtEnd()) {
    return Refuse(status::kMalformedRequest);
  }
  ctx.log.params["scope"] = scope;
  ctx.log.params["permissions"] = permissions;
  ctx.log.params["nameLength"] = static_cast<uint32_t>(name.size());
  if (!IsValidScope(scope)) return Refuse(status::kInvalidScope);
  if (!IsValidName(name, protocol::kGroupNameLimit)) return Refuse(status::kInvalidName);
  if (ctx.store.CountAllGroups() >= ctx.config.maxGroups) return Refuse(status::kTooManyGroups);
  GroupRecord group;
  group.owner = ctx.application;
  group.scope = scope;
  group.name = name;
  group.permissions = permissions;
  const uint32_t handle = ctx.store.AddGroup(group);
  ctx.log.params["group"] = handle;
  CommandResult r = Succeed();
  r.body.U32(handle);
  return r;
}

// ListSelector = index of the first group to list; ListValue = number of
// groups in the scope that the caller sees.
CommandResult ListGroups(CommandContext& ctx) {
  ParamReader in(ctx.params);
  uint32_t scope = 0;
  uint32_t start = 0;
  if (!in.U32(&scope) || !in.U32(&start) || !in.AtEnd()) return Refuse(status::kMalformedRequest);
  ctx.log.params["scope"] = scope;
  ctx.log.params["selector"] = start;
  if (!IsValidScope(scope)) return Refuse(status::kInvalidScope);
  return ListResult(ctx.store.CountGroups(ctx.application, scope),
                    ctx.store.ListGroups(ctx.application, scope, start, kMaxListEntries));
}

CommandResult DescribeGroup(CommandContext& ctx) {
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, false, nullptr, &group)) return Refuse(s);
  CommandResult r = Succeed();
  r.body.U32(group.permissions);
  r.body.WireString(group.name);
  return r;
}

CommandResult RemoveGroup(CommandContext& ctx) {
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, true, nullptr, &group)) return Refuse(s);
  ctx.store.RemoveGroup(group.handle);
  return Succeed();
}

CommandResult RenameGroup(CommandContext& ctx) {
  std::string name;
  auto readName = [&](ParamReader& in) {
    if (!in.WireString(&name)) return false;
    ctx.log.params["nameLength"] = static_cast<uint32_t>(name.size());
    return true;
  };
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, true, readName, &group)) return Refuse(s);
  if (!IsValidName(name, protocol::kGroupNameLimit)) return Refuse(status::kInvalidName);
  ctx.store.SetGroupName(group.handle, name);
  return Succeed();
}

CommandResult SetGroupPermissions(CommandContext& ctx) {
  uint32_t permissions = 0;
  auto readPermissions = [&](ParamReader& in) {
    if (!in.U32(&permissions)) return false;
    ctx.log.params["permissions"] = permissions;
    return true;
  };
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, true, readPermissions, &group)) return Refuse(s);
  ctx.store.SetGroupPermissions(group.handle, permissions);
  return Succeed();
}

// Adding a member that is already in the group (or twice in one request) is
// not an error and adds it once. All or nothing: when the group would exceed
// its member limit nothing is added.
CommandResult AddGroupMembers(CommandContext& ctx) {
  std::vector<uint32_t> members;
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, true, [&](ParamReader& in) { return ReadMembers(ctx, in, &members); }, &group)) {
    return Refuse(s);
  }
  std::set<uint32_t> fresh;
  for (uint32_t m : members) {
    if (!ctx.store.HasMember(group.handle, m)) fresh.insert(m);
  }
  if (static_cast<uint64_t>(ctx.store.CountMembers(group.handle)) + fresh.size() > ctx.config.maxMembersPerGroup) {
    return Refuse(status::kTooManyMembers);
  }
  for (uint32_t m : members) ctx.store.AddMember(group.handle, m);
  return Succeed();
}

// ListSelector = index of the first member to list; ListValue = number of
// members. Members are listed in the order they were added.
CommandResult ListGroupMembers(CommandContext& ctx) {
  uint32_t start = 0;
  auto readStart = [&](ParamReader& in) {
    if (!in.U32(&start)) return false;
    ctx.log.params["selector"] = start;
    return true;
  };
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, false, readStart, &group)) return Refuse(s);
  return ListResult(ctx.store.CountMembers(group.handle), ctx.store.ListMembers(group.handle, start, kMaxListEntries));
}

// Removing a member that is not in the group is not an error.
CommandResult RemoveGroupMembers(CommandContext& ctx) {
  std::vector<uint32_t> members;
  GroupRecord group;
  if (uint32_t s = OpenGroup(ctx, true, [&](ParamReader& in) { return ReadMembers(ctx, in, &members); }, &group)) {
    return Refuse(s);
  }
  for (uint32_t m : members) ctx.store.RemoveMember(group.handle, m);
  return Succeed();
}

}  // namespace kivo::device
