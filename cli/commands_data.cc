// Commands that move data and hold locks: write, read, lock, unlock.
//
// Transfers are handed to the library in steps of a few chunks (it cuts each
// step into chunk exchanges itself), so that a progress bar can follow a
// long transfer and a failure can say how far it got.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "command.h"
#include "device_words.h"
#include "failure.h"
#include "files.h"
#include "format.h"
#include "listing.h"
#include "progress.h"
#include "streams.h"

namespace kivo::cli {
namespace {

constexpr uint32_t kTransferStep = 4 * 4096;

uint32_t OffsetOption(const Invocation& inv) {
  uint32_t offset = 0;
  if (inv.args.Has("offset")) {
    const std::string offsetProblem = SizeOptionProblem("--offset", inv.args.Value("offset"), true, &offset);
    if (!offsetProblem.empty()) throw InvalidArgument(offsetProblem);
  }
  return offset;
}

std::string BlockWords(uint32_t handle) { return "block " + std::to_string(handle); }

// A fleet run's input is read once with this limit; each device then
// checks it against its own block.
constexpr size_t kFleetInputLimit = 16u << 20;

// The block to write, described: the one named, or with --create SIZE a
// new private block of that name where the device has none.
BlockInfo BlockToWrite(const Invocation& inv, bool* created) {
  const Application& app = *inv.app;
  const std::string& text = inv.args.arguments[0];
  *created = false;
  if (!inv.args.Has("create")) return ResolveAndDescribeBlock(app, text);
  uint32_t size = 0;
  const std::string sizeProblem = SizeOptionProblem("--create", inv.args.Value("create"), false, &size);
  if (!sizeProblem.empty()) throw InvalidArgument(sizeProblem);
  try {
    return ResolveAndDescribeBlock(app, text);
  } catch (const Failure& f) {
    // Only kivo's own "no block of that name"; a device's refusal stays.
    if (f.code || f.name != "NOT_FOUND") throw;
  }
  const std::string name = text.compare(0, 5, "name:") == 0 ? text.substr(5) : text;
  CheckName(name, kBlockNameLimit, "block");
  uint32_t handle = 0;
  app.Check(KIVOLIB_AllocateBlockUtf8(app.handle(), size, kVisibilityPrivate, name.c_str(), &handle),
            "cannot allocate block \"" + Printable(name) + "\"");
  *created = true;
  return DescribeBlock(app, handle);
}

// Reads up to count bytes of block handle from offset in steps, hands
// each step to sink and returns the bytes read; throws the explained
// failure, with hint(bytes read so far) as its advice.
uint32_t ReadSteps(const Application& app, uint32_t handle, uint32_t offset, uint32_t count, const std::string& what,
                   const std::function<std::string(uint32_t)>& hint,
                   const std::function<void(const uint8_t*, uint32_t)>& sink, Progress* progress) {
  std::vector<uint8_t> buffer(std::min(kTransferStep, count));
  uint32_t done = 0;
  while (done < count) {
    const uint32_t step = std::min(kTransferStep, count - done);
    uint32_t got = 0;
    app.CheckRead(
        [&] {
          got = 0;
          return KIVOLIB_ReadBlock(app.handle(), handle, offset + done, step, &got, buffer.data());
        },
        what, hint(done));
    sink(buffer.data(), got);
    done += got;
    if (progress != nullptr) progress->Update(done);
    if (got < step) break;  // the device has no more data there
  }
  return done;
}

Reply RunWrite(Invocation& inv) {
  const Application& app = *inv.app;
  bool created = false;
  const BlockInfo block = BlockToWrite(inv, &created);
  const uint32_t handle = block.handle;
  const std::string input = inv.args.arguments.size() > 1 ? inv.args.arguments[1] : "-";
  const uint32_t offset = OffsetOption(inv);
  if (offset > block.size()) {
    throw InvalidArgument("offset " + std::to_string(offset) + " lies beyond the end of " + BlockWords(handle) +
                          " (" + std::to_string(block.size()) + " bytes)");
  }
  const uint32_t room = block.size() - offset;
  std::vector<uint8_t> read;
  if (inv.fleet == nullptr || !inv.fleet->hasData) {
    if (input == "-" && StandardStreamClosed(STDIN_FILENO)) {
      throw FileError("standard input was closed when kivo started: name the file to write (kivo write BLOCK FILE)");
    }
    if (input == "-" && isatty(STDIN_FILENO)) inv.Note("reading the data from the terminal; end it with Ctrl-D");
    read = ReadInput(input, room);
  }
  const std::vector<uint8_t>& data = inv.fleet != nullptr && inv.fleet->hasData ? inv.fleet->data : read;
  if (data.size() > room) {
    // Refused before anything is written, so the block is never left half
    // overwritten by data that could not fit anyway.
    throw InvalidArgument("the data does not fit: " + BlockWords(handle) + " holds " + std::to_string(block.size()) +
                          " bytes, " + std::to_string(room) + " of them from offset " + std::to_string(offset) +
                          ", and the input is longer");
  }
  const uint32_t total = static_cast<uint32_t>(data.size());
  uint32_t done = 0;
  {
    Progress progress("writing", total, inv.ProgressAllowed());
    while (done < total) {
      const uint32_t step = std::min(kTransferStep, total - done);
      uint32_t written = 0;
      const uint32_t r = KIVOLIB_WriteBlock(app.handle(), handle, offset + done, step, &written, data.data() + done);
      if (r == KIVOLIB_STATUS_SUCCESS && (written == 0 || written > step)) {
        // A success that moved nothing would be asked again for ever, one
        // that moved more than asked would run past the data.
        throw Failure(Exit::kInternal, "NO_PROGRESS",
                      "cannot write " + BlockWords(handle) + ": the library answered success with " +
                          std::to_string(written) + " of " + std::to_string(step) + " bytes written; " +
                          std::to_string(done) + " of " + std::to_string(total) + " bytes were written before");
      }
      done += written;
      progress.Update(done);
      if (r != KIVOLIB_STATUS_SUCCESS) {
        app.Check(r, "cannot write " + BlockWords(handle),
                  std::to_string(done) + " of " + std::to_string(total) +
                      " bytes were written before the failure; the block keeps them");
      }
    }
  }
  Reply reply;
  reply.json.Set("handle", handle).Set("offset", offset).Set("bytesWritten", done);
  if (inv.args.Has("create")) reply.json.Set("created", created);
  if (inv.args.Flag("verify")) {
    std::vector<uint8_t> back;
    ReadSteps(
        app, handle, offset, total, "cannot read back " + BlockWords(handle),
        [](uint32_t) { return std::string("the data was written; only the comparison is missing"); },
        [&back](const uint8_t* bytes, uint32_t n) { back.insert(back.end(), bytes, bytes + n); }, nullptr);
    if (back.size() != data.size() || !std::equal(back.begin(), back.end(), data.begin())) {
      throw Failure(Exit::kDeviceRefused, "VERIFY_MISMATCH",
                    "the data read back from " + BlockWords(handle) + " differs from what was written (" +
                        std::to_string(back.size()) + " of " + std::to_string(total) + " bytes read back)");
    }
    reply.json.Set("verified", true);
  }
  reply.done = created ? BlockWords(handle) + " \"" + Printable(block.name) + "\" was allocated and written" : "";
  if (total == 0) {
    inv.Note("nothing to write: the input is empty");
  } else {
    inv.Note("wrote " + HumanSizeWithBytes(done) + " to " + BlockWords(handle) + " \"" + Printable(block.name) +
             "\" at offset " + std::to_string(offset) + (created ? " (allocated now)" : "") +
             (inv.args.Flag("verify") ? ", read back and compared" : ""));
  }
  return reply;
}

Reply RunRead(Invocation& inv) {
  const Application& app = *inv.app;
  const bool fleetFile = !inv.outputFile.empty();
  if (!fleetFile && inv.args.Has("output-dir")) {
    throw UsageError("--output-dir is for a read on several devices; on one device name the FILE");
  }
  const BlockInfo block = ResolveAndDescribeBlock(app, inv.args.arguments[0]);
  const uint32_t handle = block.handle;
  const std::string output = fleetFile ? inv.outputFile : inv.args.arguments.size() > 1 ? inv.args.arguments[1] : "-";
  const uint32_t offset = OffsetOption(inv);
  if (offset > block.size()) {
    throw InvalidArgument("offset " + std::to_string(offset) + " lies beyond the end of " + BlockWords(handle) +
                          " (" + std::to_string(block.size()) + " bytes)");
  }
  // Without --size: the rest of the block, as its size attribute tells.
  uint32_t wanted = block.size() - offset;
  if (inv.args.Has("size")) {
    const std::string sizeProblem = SizeOptionProblem("--size", inv.args.Value("size"), true, &wanted);
    if (!sizeProblem.empty()) throw InvalidArgument(sizeProblem);
  }

  const bool toStdout = output == "-";
  const bool inJson = toStdout && inv.settings.json;  // the data travels in the JSON object
  if (toStdout && !inJson && StandardStreamClosed(STDOUT_FILENO)) {
    // The data would go nowhere; refused before anything is read.
    throw FileError("standard output was closed when kivo started: name a file to read into (kivo read BLOCK FILE)");
  }
  std::unique_ptr<OutputFile> file;
  if (!toStdout && !fleetFile) file = std::make_unique<OutputFile>(output);
  std::vector<uint8_t> kept;  // for JSON, and a fleet's file
  uint32_t done = 0;
  {
    Progress progress("reading", wanted, inv.ProgressAllowed());
    const bool leftAlone = (file && file->Replaces()) || fleetFile;
    done = ReadSteps(
        app, handle, offset, wanted, "cannot read " + BlockWords(handle),
        [&](uint32_t sofar) {
          return std::to_string(sofar) + " of " + std::to_string(wanted) + " bytes were read before the failure" +
                 (leftAlone ? "; " + output + " was left as it was" : "");
        },
        [&](const uint8_t* bytes, uint32_t n) {
          if (inJson || fleetFile) {
            kept.insert(kept.end(), bytes, bytes + n);
          } else if (file) {
            file->Write(bytes, n);
          } else if (!WriteAll(STDOUT_FILENO, bytes, n)) {
            throw FileError(std::string("cannot write to standard output: ") + std::strerror(errno));
          }
        },
        &progress);
  }
  if (fleetFile) {
    // DIR/NAME, as NameOutputFiles made it: NAME holds no '/'.
    const size_t slash = output.rfind('/');
    WriteNewFileIn(output.substr(0, std::max<size_t>(slash, 1)), output.substr(slash + 1), kept.data(), kept.size());
  }
  if (file) file->Commit();
  Reply reply;
  reply.json.Set("handle", handle).Set("offset", offset).Set("bytesRead", done);
  if (inJson) reply.json.Set("data", Base64(kept.data(), kept.size()));
  if (!toStdout) reply.json.Set("file", output);
  inv.Note("read " + HumanSizeWithBytes(done) + " from " + BlockWords(handle) + " \"" +
           Printable(block.name) + "\"" + (toStdout ? "" : " into " + output));
  return reply;
}

Reply RunLock(Invocation& inv, bool lock) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  const uint32_t r = lock ? KIVOLIB_LockBlock(app.handle(), handle) : KIVOLIB_UnlockBlock(app.handle(), handle);
  app.Check(r, std::string(lock ? "cannot lock " : "cannot unlock ") + BlockWords(handle));
  Reply reply;
  reply.json.Set("handle", handle).Set("locked", lock);
  inv.Note(BlockWords(handle) + (lock ? " is locked by this application (kivo unlock releases it)" : " is unlocked"));
  return reply;
}

Reply RunLockBlock(Invocation& inv) { return RunLock(inv, true); }
Reply RunUnlockBlock(Invocation& inv) { return RunLock(inv, false); }

// A target's name as a file name in --output-dir: no '/', no control
// character, no leading '.' (no hidden file, no "." or ".."); each becomes
// '_'.
std::string FileNameFor(const std::string& target) {
  std::string name = target.empty() ? "_" : target;
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (name[0] == '.') name[0] = '_';
  return name;
}

// kivo write's data, read once for every device.
void ReadFleetInput(const ParsedArgs& args, FleetInput* in) {
  const std::string input = args.arguments.size() > 1 ? args.arguments[1] : "-";
  if (input == "-" && StandardStreamClosed(STDIN_FILENO)) {
    throw FileError("standard input was closed when kivo started: name the file to write (kivo write BLOCK FILE)");
  }
  in->data = ReadInput(input, kFleetInputLimit);
  if (in->data.size() > kFleetInputLimit) {
    throw InvalidArgument("the input is longer than " + HumanSize(kFleetInputLimit) +
                          ", more than a write to several devices takes");
  }
  in->hasData = true;
}

void NameOutputFiles(const ParsedArgs& args, const std::vector<std::string>& targets, FleetInput* in) {
  if (!args.Has("output-dir")) {
    throw UsageError("a read on several devices needs --output-dir DIR: kivo writes one file per device there, "
                     "named after the device");
  }
  if (args.arguments.size() > 1) throw UsageError("give either FILE or --output-dir DIR, not both");
  const std::string dir = args.Value("output-dir");
  CheckOutputDirectory(dir);
  std::set<std::string> seen;
  for (const std::string& t : targets) {
    const std::string name = FileNameFor(t);
    if (name.size() > 255) throw UsageError("the file name for device " + Printable(t) + " would be too long");
    if (!seen.insert(name).second) {
      throw UsageError("two devices would be read into the same file " + Printable(name) + " in " + dir +
                       "; give the devices names that differ in more than '/', control characters and a leading '.'");
    }
    in->outputFiles.push_back(dir + "/" + name);
  }
}

const char kBlockArgument[] = "BLOCK is a handle or a name; a name that looks like a number is written name:TEXT.";

}  // namespace

FleetInput PrepareFleet(const ParsedArgs& args, const std::vector<std::string>& targets) {
  FleetInput in;
  if (args.command == nullptr) return in;
  const std::string name = args.command->name;
  if (name == "write") ReadFleetInput(args, &in);
  if (name == "read") NameOutputFiles(args, targets, &in);
  return in;
}

std::vector<CommandSpec> DataCommands() {
  return {
      {"write", "BLOCK [FILE|-] [--offset N] [--create SIZE] [--verify]", "write a file (or standard input) into a block",
       "The data must fit in the block from the offset on; kivo checks that before it writes anything. BLOCK is a "
       "handle or a name. With --create SIZE a block of that name is allocated (private, SIZE bytes) where the "
       "device has none. With --verify kivo reads the range back and compares it. On several devices (-d, --targets, "
       "--targets-file) "
       "the input is read once and written to each device's block of that name.",
       {{"offset", "N", "byte offset in the block (default 0)"},
        {"create", "SIZE", "allocate the block by that name where it is missing"},
        {"verify", nullptr, "read the written range back and compare"}},
       1, 2, Needs::kApplication, RunWrite},
      {"read", "BLOCK [FILE|-] [--offset N] [--size N]", "read a block into a file (or standard output)",
       "Without --size kivo reads to the end of the block. A regular FILE is replaced only when the whole read "
       "succeeded, and keeps its owner and permissions; a file you may not write is refused. A device or a pipe "
       "is written through, and /dev/stdout or /dev/fd/N writes into that open file where it stands (>> appends). "
       "With --json and no FILE the data comes base64-encoded in the JSON object. On several devices (-d, --targets, "
       "--targets-file) "
       "kivo needs --output-dir DIR and writes one file per device there, named after the device ('/', control "
       "characters and a leading '.' become '_'). Each is a new file of kivo's, with the mode a new file gets, "
       "renamed over a regular file of that name; anything else found there (a link, a FIFO, a device, a "
       "directory) is left alone and that device's read fails (exit 9). DIR must be a directory itself, not a "
       "symbolic link to one, and not one that anyone may write without the sticky bit.",
       {{"offset", "N", "byte offset in the block (default 0)"}, {"size", "N", "bytes to read (default: to the end)"},
        {"output-dir", "DIR", "on several devices: one file per device in DIR"}},
       1, 2, Needs::kReadingApplication, RunRead},
      {"lock", "BLOCK", "lock a block against other applications", kBlockArgument, {}, 1, 1, Needs::kApplication,
       RunLockBlock},
      {"unlock", "BLOCK", "release this application's lock of a block", kBlockArgument, {}, 1, 1, Needs::kApplication,
       RunUnlockBlock},
  };
}

}  // namespace kivo::cli
