// Commands that manage blocks: blocks, alloc, info, rename, visibility,
// limit, free.
#include "command.h"
#include "device_words.h"
#include "failure.h"
#include "format.h"
#include "listing.h"
#include "table.h"

namespace kivo::cli {
namespace {

std::string LockText(const BlockInfo& b) {
  if (b.lockedByMe()) return "me";
  return b.locked() ? "other" : "-";
}

std::string Quoted(const std::string& name) { return "\"" + Printable(name) + "\""; }

Reply RunBlocks(Invocation& inv) {
  const Application& app = *inv.app;
  Reply reply;
  json::Value list = json::Value::Array();
  Table table({"HANDLE", "SIZE", "VISIBILITY", "LOCK", "OWNER", "NAME"});
  const std::vector<uint32_t> handles = ListBlocks(app, inv.args.Flag("all"));
  for (uint32_t h : handles) {
    const BlockInfo b = DescribeBlock(app, h);
    list.Push(ToJson(b));
    table.Add({std::to_string(h), HumanSize(b.size()), VisibilityName(b.visibility()), LockText(b),
               b.mine() ? "me" : "other", b.name});
  }
  reply.json.Set("blocks", list).Set("count", handles.size());
  if (handles.empty()) {
    inv.Note(inv.args.Flag("all") ? "no blocks" : "no blocks of this application (--all shows others' too)");
  } else {
    reply.text = table.Render();
  }
  return reply;
}

Reply RunAlloc(Invocation& inv) {
  const Application& app = *inv.app;
  const std::string& name = inv.args.arguments[0];
  CheckName(name, kBlockNameLimit, "block");
  if (!inv.args.Has("size")) throw UsageError("kivo alloc needs --size SIZE (for example --size 4K)");
  uint32_t size = 0;
  const std::string sizeProblem = SizeOptionProblem("--size", inv.args.Value("size"), false, &size);
  if (!sizeProblem.empty()) throw InvalidArgument(sizeProblem);
  uint32_t visibility = kVisibilityPrivate;
  if (inv.args.Has("visibility") && !ParseVisibility(inv.args.Value("visibility"), &visibility)) {
    throw InvalidArgument("--visibility takes private, readable or writable");
  }
  uint32_t handle = 0;
  app.Check(KIVOLIB_AllocateBlockUtf8(app.handle(), size, visibility, name.c_str(), &handle),
            "cannot allocate block " + Quoted(name));
  Reply reply;
  reply.json.Set("handle", handle).Set("name", name).Set("size", size).Set("visibility", VisibilityName(visibility));
  reply.text = std::to_string(handle) + "\n";
  reply.done = "block " + std::to_string(handle) + " " + Quoted(name) + " was allocated";
  inv.Note("allocated block " + std::to_string(handle) + " " + Quoted(name) + " (" + HumanSize(size) + ", " +
           VisibilityName(visibility) + ")");
  return reply;
}

Reply RunInfo(Invocation& inv) {
  const Application& app = *inv.app;
  const BlockInfo b = ResolveAndDescribeBlock(app, inv.args.arguments[0]);
  const uint32_t handle = b.handle;
  uint32_t limit = 0;
  app.CheckRead([&] { return KIVOLIB_GetBlockWriteEraseLimit(app.handle(), handle, &limit); },
                "cannot read the write/erase limit of block " + std::to_string(handle));
  Reply reply;
  reply.json = ToJson(b);
  reply.json.Set("writeEraseLimit", limit);
  std::string lock = "unlocked";
  if (b.lockedByMe()) {
    lock = "locked by this application";
  } else if (b.locked()) {
    lock = "locked by another application";
  }
  reply.text = KeyValues({{"block", std::to_string(handle)},
                          {"name", b.name},
                          {"size", HumanSizeWithBytes(b.size())},
                          {"visibility", VisibilityName(b.visibility())},
                          {"lock", lock},
                          {"owner", b.mine() ? "this application" : "another application"},
                          {"write/erase limit", std::to_string(limit)}});
  return reply;
}

Reply RunRename(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  const std::string& name = inv.args.arguments[1];
  CheckName(name, kBlockNameLimit, "block");
  app.Check(KIVOLIB_SetBlockNameUtf8(app.handle(), handle, name.c_str()), "cannot rename block " + std::to_string(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("name", name);
  inv.Note("block " + std::to_string(handle) + " is now " + Quoted(name));
  return reply;
}

Reply RunVisibility(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  uint32_t visibility = 0;
  if (!ParseVisibility(inv.args.arguments[1], &visibility)) {
    throw InvalidArgument("\"" + inv.args.arguments[1] + "\" is not a visibility: use private, readable or writable");
  }
  app.Check(KIVOLIB_SetBlockVisibility(app.handle(), handle, visibility),
            "cannot change the visibility of block " + std::to_string(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("visibility", VisibilityName(visibility));
  inv.Note("block " + std::to_string(handle) + " is now " + VisibilityName(visibility));
  return reply;
}

Reply RunLimit(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  uint32_t limit = 0;
  app.CheckRead([&] { return KIVOLIB_GetBlockWriteEraseLimit(app.handle(), handle, &limit); },
                "cannot read the write/erase limit of block " + std::to_string(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("writeEraseLimit", limit);
  reply.text = std::to_string(limit) + "\n";
  return reply;
}

Reply RunFree(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  app.Check(KIVOLIB_DeallocateBlock(app.handle(), handle), "cannot free block " + std::to_string(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("freed", true);
  inv.Note("freed block " + std::to_string(handle));
  return reply;
}

}  // namespace

std::vector<CommandSpec> BlockCommands() {
  return {
      {"blocks", "", "list this application's blocks (--all: every block it may see)", "",
       {{"all", nullptr, "also the readable and writable blocks of other applications"}},
       0, 0, Needs::kReadingApplication, RunBlocks},
      {"alloc", "NAME --size SIZE [--visibility V]", "allocate a block and print its handle",
       "SIZE is a byte count, optionally with K, M or G (binary multiples). V is private (the default: only this "
       "application sees it), readable (others may read and lock it) or writable (others may also write it). The "
       "new block's handle is printed on standard output.",
       {{"size", "SIZE", "the block's size"}, {"visibility", "V", "private, readable or writable"}},
       1, 1, Needs::kApplication, RunAlloc},
      {"info", "BLOCK", "describe a block (size, visibility, lock, write/erase limit)",
       "BLOCK is a handle or a name; a name that looks like a number is written name:TEXT.", {}, 1, 1,
       Needs::kReadingApplication, RunInfo},
      {"rename", "BLOCK NEWNAME", "rename a block (names: up to 32 UTF-8 bytes)", "", {}, 2, 2, Needs::kApplication,
       RunRename},
      {"visibility", "BLOCK private|readable|writable", "change who else may see and write a block", "", {}, 2, 2,
       Needs::kApplication, RunVisibility},
      {"limit", "BLOCK", "show a block's write/erase limit", "", {}, 1, 1, Needs::kReadingApplication, RunLimit},
      {"free", "BLOCK", "free a block and its data", "", {}, 1, 1, Needs::kApplication, RunFree},
  };
}

}  // namespace kivo::cli
