// Commands that move data and hold locks: write, read, lock, unlock.
//
// Transfers are handed to the library in steps of a few chunks (it cuts each
// step into chunk exchanges itself), so that a progress bar can follow a
// long transfer and a failure can say how far it got.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "command.h"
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

Reply RunWrite(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  const std::string input = inv.args.arguments.size() > 1 ? inv.args.arguments[1] : "-";
  const uint32_t offset = OffsetOption(inv);
  const BlockInfo block = DescribeBlock(app, handle);
  if (offset > block.size()) {
    throw InvalidArgument("offset " + std::to_string(offset) + " lies beyond the end of " + BlockWords(handle) +
                          " (" + std::to_string(block.size()) + " bytes)");
  }
  const uint32_t room = block.size() - offset;
  if (input == "-" && StandardStreamClosed(STDIN_FILENO)) {
    throw FileError("standard input was closed when kivo started: name the file to write (kivo write BLOCK FILE)");
  }
  if (input == "-" && isatty(STDIN_FILENO)) inv.Note("reading the data from the terminal; end it with Ctrl-D");
  const std::vector<uint8_t> data = ReadInput(input, room);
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
  if (total == 0) {
    inv.Note("nothing to write: the input is empty");
  } else {
    inv.Note("wrote " + HumanSizeWithBytes(done) + " to " + BlockWords(handle) + " \"" +
             Printable(block.name) + "\" at offset " + std::to_string(offset));
  }
  return reply;
}

Reply RunRead(Invocation& inv) {
  const Application& app = *inv.app;
  const uint32_t handle = ResolveBlock(app, inv.args.arguments[0]);
  const std::string output = inv.args.arguments.size() > 1 ? inv.args.arguments[1] : "-";
  const uint32_t offset = OffsetOption(inv);
  const BlockInfo block = DescribeBlock(app, handle);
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
  if (!toStdout) file = std::make_unique<OutputFile>(output);
  std::vector<uint8_t> kept;  // for JSON
  std::vector<uint8_t> buffer(kTransferStep);
  uint32_t done = 0;
  {
    Progress progress("reading", wanted, inv.ProgressAllowed());
    while (done < wanted) {
      const uint32_t step = std::min(kTransferStep, wanted - done);
      uint32_t got = 0;
      app.CheckRead(
          [&] {
            got = 0;
            return KIVOLIB_ReadBlock(app.handle(), handle, offset + done, step, &got, buffer.data());
          },
          "cannot read " + BlockWords(handle),
          std::to_string(done) + " of " + std::to_string(wanted) + " bytes were read before the failure" +
              (file && file->Replaces() ? "; " + output + " was left as it was" : ""));
      if (inJson) {
        kept.insert(kept.end(), buffer.begin(), buffer.begin() + got);
      } else if (file) {
        file->Write(buffer.data(), got);
      } else if (!WriteAll(STDOUT_FILENO, buffer.data(), got)) {
        throw FileError(std::string("cannot write to standard output: ") + std::strerror(errno));
      }
      done += got;
      progress.Update(done);
      if (got < step) break;  // the device has no more data there
    }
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

const char kBlockArgument[] = "BLOCK is a handle or a name; a name that looks like a number is written name:TEXT.";

}  // namespace

std::vector<CommandSpec> DataCommands() {
  return {
      {"write", "BLOCK [FILE|-] [--offset N]", "write a file (or standard input) into a block",
       "The data must fit in the block from the offset on; kivo checks that before it writes anything. BLOCK is a "
       "handle or a name.",
       {{"offset", "N", "byte offset in the block (default 0)"}},
       1, 2, Needs::kApplication, RunWrite},
      {"read", "BLOCK [FILE|-] [--offset N] [--size N]", "read a block into a file (or standard output)",
       "Without --size kivo reads to the end of the block. A regular FILE is replaced only when the whole read "
       "succeeded, and keeps its owner and permissions; a file you may not write is refused. A device or a pipe "
       "is written through, and /dev/stdout or /dev/fd/N writes into that open file where it stands (>> appends). "
       "With --json and no FILE the data comes base64-encoded in the JSON object.",
       {{"offset", "N", "byte offset in the block (default 0)"}, {"size", "N", "bytes to read (default: to the end)"}},
       1, 2, Needs::kReadingApplication, RunRead},
      {"lock", "BLOCK", "lock a block against other applications", kBlockArgument, {}, 1, 1, Needs::kApplication,
       RunLockBlock},
      {"unlock", "BLOCK", "release this application's lock of a block", kBlockArgument, {}, 1, 1, Needs::kApplication,
       RunUnlockBlock},
  };
}

}  // namespace kivo::cli
