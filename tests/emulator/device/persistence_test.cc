// The state file: what survives a close, a kill and a reopen, the lock that
// keeps a second emulator off it by any name, its privacy, its schema check,
// and Reset.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

device::DeviceConfig FileDevice(const TempDir& dir) {
  device::DeviceConfig config;
  config.stateFile = dir.File("state.db");
  return config;
}

TEST(DevicePersistence, StateSurvivesReopenSessionsDoNot) {
  TempDir dir;
  const std::vector<uint8_t> data = {10, 20, 30, 40};
  uint32_t id = 0, block = 0, group = 0;
  std::vector<uint8_t> oldSession;
  {
    auto d = OpenDevice(FileDevice(dir));
    DeviceClient c(*d);
    ASSERT_EQ(c.Register(), 0u);
    id = c.id();
    block = c.Allocate(64, 1, u"kept");
    ASSERT_EQ(c.Write(block, 8, data), 0u);
    ASSERT_EQ(c.Call(cmd::kLockBlock, Params().U32(block)).result, 0u);
    group = c.Call(cmd::kAddPermissionsGroup, Params().U32(1).U32(9).Name(u"grp")).Word(28);
    ASSERT_EQ(c.Call(cmd::kAddPermissionsGroupMembers, Params().U32(1).U32(group).U32(2).U32(4).U32(3)).result, 0u);
    oldSession = c.Call(cmd::kGetBytesAvailable).request;
  }
  auto d = OpenDevice(FileDevice(dir));
  // Keys were never written down: the old session's requests are refused.
  std::vector<uint8_t> refused = Send(*d, oldSession);
  EXPECT_EQ(WordAt(refused, 20), device::status::kAuthenticationRefused);

  DeviceClient c(*d);
  ASSERT_EQ(c.Register(), 0u);
  EXPECT_EQ(c.id(), id);
  std::vector<uint8_t> got;
  ASSERT_EQ(c.Read(block, 8, 4, &got), 0u);
  EXPECT_EQ(got, data);
  Reply attributes = c.Call(cmd::kGetBlockAttributes, Params().U32(block));
  EXPECT_EQ(attributes.Word(32), 1u | 0x100u | 0x200u | 0x400u);
  Reply members = c.Call(cmd::kGetPermissionsGroupMembers, Params().U32(1).U32(group).U32(0));
  EXPECT_EQ(DeviceClient::Entries(members), (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(c.Call(cmd::kGetBlockWriteEraseLimit, Params().U32(block)).Word(24), 1u);
}

TEST(DevicePersistence, KilledEmulatorKeepsWhatItAcknowledged) {
  TempDir dir;
  const device::DeviceConfig config = FileDevice(dir);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first application and its first block are numbered 1.
    std::string error;
    auto d = device::Device::Open(config, &error);
    DeviceClient c(*d);
    bool ok = d && c.Register() == 0 && c.Allocate(8) == 1 && c.Write(1, 0, {1, 2, 3, 4, 5, 6, 7, 8}) == 0;
    if (!ok) _exit(1);
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wstatus)) << "child exited with " << WEXITSTATUS(wstatus);
  auto d = OpenDevice(config);
  DeviceClient c(*d);
  ASSERT_EQ(c.Register(), 0u);
  EXPECT_EQ(c.id(), 1u);
  std::vector<uint8_t> got;
  ASSERT_EQ(c.Read(1, 0, 8, &got), 0u);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DevicePersistence, SecondEmulatorOnTheSameFileIsRefused) {
  TempDir dir;
  auto first = OpenDevice(FileDevice(dir));
  std::string error;
  EXPECT_FALSE(device::Device::Open(FileDevice(dir), &error));
  EXPECT_NE(error.find("in use by another emulator"), std::string::npos) << error;
  first.reset();
  EXPECT_TRUE(device::Device::Open(FileDevice(dir), &error)) << error;
}

// Every name of one file: a second emulator is refused by each, whether it
// runs in another process or in this one.
TEST(DevicePersistence, SecondEmulatorIsRefusedByAnyNameOfTheFile) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  ASSERT_TRUE(OpenDevice(FileDevice(dir)));  // the file exists before its other names do
  ASSERT_EQ(::link(path.c_str(), dir.File("hard.db").c_str()), 0);
  ASSERT_EQ(::symlink("state.db", dir.File("soft.db").c_str()), 0);
  const std::vector<std::string> aliases = {dir.File("hard.db"), dir.File("soft.db"), dir.path() + "/./state.db"};
  auto expectRefused = [&](const char* holder) {
    for (const std::string& alias : aliases) {
      SCOPED_TRACE(std::string(holder) + " holds the file; opening " + alias);
      device::DeviceConfig config;
      config.stateFile = alias;
      std::string error;
      EXPECT_FALSE(device::Device::Open(config, &error));
      EXPECT_NE(error.find("in use by another emulator"), std::string::npos) << error;
    }
  };

  // Another process holds it: the child opens the device, says so, and
  // keeps it open until the parent closes its end of the pipe.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    std::string error;
    auto d = device::Device::Open(FileDevice(dir), &error);
    char byte = d ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) _exit(3);
    ::read(release[0], &byte, 1);  // returns at end of file
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  EXPECT_EQ(opened, 1);
  expectRefused("another process");
  ::close(release[1]);
  ::close(ready[0]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  {
    auto first = OpenDevice(FileDevice(dir));
    ASSERT_TRUE(first);
    expectRefused("this process");
    DeviceClient c(*first);  // the refusals left the holder's store working
    ASSERT_EQ(c.Register(), 0u);
    ASSERT_EQ(c.Write(c.Allocate(4), 0, {1, 2, 3, 4}), 0u);
  }
  device::DeviceConfig viaLink;
  viaLink.stateFile = dir.File("hard.db");
  EXPECT_TRUE(OpenDevice(viaLink));
}

TEST(DevicePersistence, NewStateFilesAreReadableByTheirOwnerOnly) {
  TempDir dir;
  const mode_t saved = ::umask(0);  // the files' own modes, not a umask, must keep them private
  {
    auto d = OpenDevice(FileDevice(dir));
    DeviceClient c(*d);
    ASSERT_EQ(c.Register(), 0u);
    ASSERT_EQ(c.Write(c.Allocate(16, 0, u"private"), 0, {9, 9, 9}), 0u);
    for (const char* name : {"state.db", "state.db-wal", "state.db-shm"}) {
      struct stat st;
      ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
  ::umask(saved);
}

TEST(DevicePersistence, FilesOthersCouldWriteAreRefused) {
  struct Case {
    const char* what;
    std::function<int(const TempDir&)> prepare;  // on a closed state file; 0 on success
    const char* message;                         // null: the file opens
  };
  const auto chmodFile = [](const char* name, mode_t mode) {
    return [=](const TempDir& d) { return ::chmod(d.File(name).c_str(), mode); };
  };
  const auto companion = [](const char* name, mode_t mode) {
    return [=](const TempDir& d) {
      std::ofstream(d.File(name)).flush();
      return ::chmod(d.File(name).c_str(), mode);
    };
  };
  const Case cases[] = {
      {"group-writable", chmodFile("state.db", 0660), "writable by other users (mode 0660)"},
      {"world-writable", chmodFile("state.db", 0606), "writable by other users (mode 0606)"},
      {"readable by others, written by its owner only", chmodFile("state.db", 0644), nullptr},
      {"world-writable journal", companion("state.db-wal", 0666), "state.db-wal is writable by other users"},
      {"group-writable shared memory", companion("state.db-shm", 0620), "state.db-shm is writable by other users"},
      {"another user's file",
       [](const TempDir& d) { return ::geteuid() == 0 ? ::chown(d.File("state.db").c_str(), 4242, 4242) : -1; },
       "belongs to another user (uid 4242)"},
      {"a FIFO",
       [](const TempDir& d) {
         return ::unlink(d.File("state.db").c_str()) == 0 ? ::mkfifo(d.File("state.db").c_str(), 0600) : -1;
       },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(OpenDevice(FileDevice(dir)));
    if (c.prepare(dir) != 0) {
      ASSERT_STREQ(c.what, "another user's file") << std::strerror(errno);  // only root can give a file away
      continue;
    }
    std::string error;
    auto d = device::Device::Open(FileDevice(dir), &error);
    if (c.message == nullptr) {
      EXPECT_TRUE(d) << error;
    } else {
      EXPECT_FALSE(d);
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
  }
}

TEST(DevicePersistence, StoreIsInWalModeWithASchemaVersion) {
  TempDir dir;
  auto d = OpenDevice(FileDevice(dir));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.File("state.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto text = [db](const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  };
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA user_version"), "1");
  sqlite3_close(db);
}

TEST(DevicePersistence, ForeignOrNewerFilesAreRefused) {
  struct Case {
    const char* what;
    const char* sql;        // run on a fresh database file, or null
    const char* contents;   // written as the file, or null
    const char* message;
  };
  const Case cases[] = {
      {"newer schema", "PRAGMA user_version = 7;", nullptr, "newer than this emulator's"},
      {"someone else's database", "CREATE TABLE t(x);", nullptr, "not a state file of this emulator"},
      {"not a database", nullptr, "this is plain text, long enough to look like a header of sorts......", "state file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("state.db");
    if (c.sql != nullptr) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      std::ofstream(path) << c.contents;
    }
    device::DeviceConfig config;
    config.stateFile = path;
    std::string error;
    EXPECT_FALSE(device::Device::Open(config, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(DevicePersistence, ResetEmptiesTheState) {
  TempDir dir;
  auto d = OpenDevice(FileDevice(dir));
  DeviceClient a(*d), b(*d, OtherIdentity(u"b"));
  ASSERT_EQ(a.Register(), 0u);
  ASSERT_EQ(b.Register(), 0u);
  a.Allocate(10);
  d->Reset();
  EXPECT_EQ(a.Call(cmd::kGetBytesAvailable).result, KIVOLIB_STATUS_AUTHENTICATION_FAILED);
  ASSERT_EQ(b.Register(), 0u);
  EXPECT_EQ(b.id(), 1u);  // numbering starts again
  EXPECT_EQ(b.Call(cmd::kGetAllocatedBlocks, Params().U32(1).U32(0)).Word(28), 0u);
  EXPECT_EQ(b.Call(cmd::kGetBytesAvailable).Word(28), d->Config().capacityBytes);
}

}  // namespace
}  // namespace kivo::testing
