// Paged lists, record descriptions and name resolution.
#include "listing.h"

#include "device_words.h"
#include "failure.h"
#include "format.h"
#include "utf8.h"

namespace kivo::cli {
namespace {

constexpr const char kNamePrefix[] = "name:";

// A number is a handle unless the text asks to be a name.
bool AsHandle(const std::string& text, uint32_t* handle) {
  return text.compare(0, sizeof kNamePrefix - 1, kNamePrefix) != 0 && ParseU32(text, handle);
}

std::string AsName(const std::string& text) {
  if (text.compare(0, sizeof kNamePrefix - 1, kNamePrefix) == 0) return text.substr(sizeof kNamePrefix - 1);
  return text;
}

std::string JoinHandles(const std::vector<uint32_t>& handles) {
  std::string s;
  for (uint32_t h : handles) s += (s.empty() ? "" : ", ") + std::to_string(h);
  return s;
}

Failure Ambiguous(const char* what, const std::string& name, const std::vector<uint32_t>& handles) {
  return Failure(Exit::kInvalidArgument, "AMBIGUOUS_NAME",
                 std::string(what) + " name \"" + Printable(name) + "\" is ambiguous: " + what + "s " + JoinHandles(handles) +
                     " carry it; name the " + what + " by its handle instead");
}

}  // namespace

uint32_t BlockInfo::size() const { return attribute1; }
uint32_t BlockInfo::visibility() const { return attribute2 & kVisibilityMask; }
bool BlockInfo::locked() const { return (attribute2 & kFlagLocked) != 0; }
bool BlockInfo::lockedByMe() const { return (attribute2 & kFlagLockedByCaller) != 0; }
bool BlockInfo::mine() const { return (attribute2 & kFlagOwnedByCaller) != 0; }

std::vector<uint32_t> ReadWholeList(const Application& app, const std::string& what, const PageReader& page) {
  std::vector<uint32_t> all;
  std::vector<uint32_t> buffer(kListPageCapacity);
  // Every page carries at least one entry, so the walk ends; the bound only
  // guards against a device that keeps announcing more than it sends.
  for (int pages = 0; pages < 65536; ++pages) {
    uint32_t total = 0;
    uint32_t count = 0;
    app.CheckRead(
        [&] {
          count = kListPageCapacity;
          return page(static_cast<uint32_t>(all.size()), &total, &count, buffer.data());
        },
        "cannot list " + what);
    all.insert(all.end(), buffer.begin(), buffer.begin() + count);
    if (count == 0 || all.size() >= total) break;
  }
  return all;
}

std::vector<uint32_t> ListBlocks(const Application& app, bool all) {
  const uint32_t which = all ? kListVisibleBlocks : kListOwnBlocks;
  return ReadWholeList(app, "the blocks", [&](uint32_t start, uint32_t* total, uint32_t* count, uint32_t* entries) {
    return KIVOLIB_GetAllocatedBlocks(app.handle(), which, start, total, count, entries);
  });
}

BlockInfo DescribeBlock(const Application& app, uint32_t handle) {
  ReturnedText name;
  BlockInfo info;
  app.CheckRead(
      [&] {
        return KIVOLIB_GetBlockAttributesUtf8(app.handle(), handle, &info.attribute1, &info.attribute2, name.data(),
                                              name.capacity());
      },
      "cannot describe block " + std::to_string(handle));
  info.handle = handle;
  info.name = name.str();
  return info;
}

std::vector<uint32_t> ListGroups(const Application& app, uint32_t scope) {
  return ReadWholeList(app, "the groups", [&](uint32_t start, uint32_t* total, uint32_t* count, uint32_t* entries) {
    return KIVOLIB_GetPermissionsGroups(app.handle(), scope, start, total, count, &entries);
  });
}

GroupInfo DescribeGroup(const Application& app, uint32_t scope, uint32_t handle) {
  ReturnedText name;
  GroupInfo info;
  app.CheckRead(
      [&] {
        return KIVOLIB_GetPermissionsGroupAttributesUtf8(app.handle(), scope, handle, name.data(), name.capacity(),
                                                         &info.permissions);
      },
      "cannot describe group " + std::to_string(handle));
  info.handle = handle;
  info.scope = scope;
  info.name = name.str();
  return info;
}

namespace {

// The one block named name, described: finding it by name means describing
// every block, so the caller gets the attributes without asking again.
BlockInfo FindBlockNamed(const Application& app, const std::string& name) {
  // The caller's own blocks first: another application's block of the same
  // name does not make the caller's own ambiguous.
  std::vector<BlockInfo> mine, others;
  for (uint32_t h : ListBlocks(app, true)) {
    BlockInfo info = DescribeBlock(app, h);
    if (info.name == name) (info.mine() ? mine : others).push_back(std::move(info));
  }
  const std::vector<BlockInfo>& found = mine.empty() ? others : mine;
  if (found.size() == 1) return found[0];
  if (found.empty()) throw NotFound("no block named \"" + Printable(name) + "\" (kivo blocks --all lists the blocks you can see)");
  std::vector<uint32_t> handles;
  for (const BlockInfo& b : found) handles.push_back(b.handle);
  throw Ambiguous("block", name, handles);
}

}  // namespace

uint32_t ResolveBlock(const Application& app, const std::string& text) {
  uint32_t handle = 0;
  if (AsHandle(text, &handle)) return handle;
  return FindBlockNamed(app, AsName(text)).handle;
}

BlockInfo ResolveAndDescribeBlock(const Application& app, const std::string& text) {
  uint32_t handle = 0;
  if (AsHandle(text, &handle)) return DescribeBlock(app, handle);
  return FindBlockNamed(app, AsName(text));
}

uint32_t ResolveGroup(const Application& app, uint32_t scope, const std::string& text) {
  uint32_t handle = 0;
  if (AsHandle(text, &handle)) return handle;
  const std::string name = AsName(text);
  std::vector<uint32_t> found;
  for (uint32_t h : ListGroups(app, scope)) {
    if (DescribeGroup(app, scope, h).name == name) found.push_back(h);
  }
  if (found.size() == 1) return found[0];
  if (found.empty()) {
    throw NotFound("no group named \"" + Printable(name) + "\" in scope " + ScopeName(scope) +
                   " (kivo groups --scope " + ScopeName(scope) + " lists them)");
  }
  throw Ambiguous("group", name, found);
}

json::Value ToJson(const BlockInfo& b) {
  json::Value v = json::Value::Object();
  v.Set("handle", b.handle)
      .Set("name", b.name)
      .Set("size", b.size())
      .Set("visibility", VisibilityName(b.visibility()))
      .Set("locked", b.locked())
      .Set("lockedByMe", b.lockedByMe())
      .Set("mine", b.mine())
      .Set("attribute1", b.attribute1)
      .Set("attribute2", b.attribute2);
  return v;
}

json::Value ToJson(const GroupInfo& g) {
  json::Value v = json::Value::Object();
  v.Set("handle", g.handle).Set("scope", ScopeName(g.scope)).Set("name", g.name).Set("permissions", g.permissions);
  return v;
}

void CheckName(const std::string& name, size_t limit, const char* what) {
  if (const char* problem = LibraryTextProblem(name)) throw InvalidArgument(std::string(what) + " name " + problem);
  if (name.size() > limit) {
    throw InvalidArgument(std::string(what) + " name \"" + Printable(name) + "\" has " + std::to_string(name.size()) +
                          " bytes; " + what + " names may have at most " + std::to_string(limit) + " UTF-8 bytes");
  }
}

}  // namespace kivo::cli
