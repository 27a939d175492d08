// SQLite state of the emulated device. Every statement is fixed text with
// bound parameters; identifiers come from AUTOINCREMENT columns, so a freed
// handle is never issued again (until Clear).
#include "device/state_store.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>

namespace kivo::device {

namespace {

// Version 1 of the schema. Block data lives in a table of its own so that
// updating a block's counters does not rewrite its data.
const char kSchemaV1[] =
    "CREATE TABLE applications("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  fingerprint BLOB NOT NULL UNIQUE,"
    "  attribute1 BLOB NOT NULL,"
    "  attribute2 BLOB NOT NULL);"
    "CREATE TABLE blocks("
    "  handle INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  owner INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  visibility INTEGER NOT NULL,"
    "  locked_by INTEGER NOT NULL DEFAULT 0,"
    "  writes INTEGER NOT NULL DEFAULT 0,"
    "  write_limit INTEGER NOT NULL);"
    "CREATE INDEX blocks_by_owner ON blocks(owner);"
    "CREATE TABLE block_data("
    "  handle INTEGER PRIMARY KEY,"
    "  data BLOB NOT NULL);"
    "CREATE TABLE permission_groups("
    "  handle INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  owner INTEGER NOT NULL,"
    "  scope INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  permissions INTEGER NOT NULL);"
    "CREATE TABLE group_members("
    "  group_handle INTEGER NOT NULL,"
    "  member INTEGER NOT NULL,"
    "  UNIQUE(group_handle, member));"
    "PRAGMA user_version = 1;";

int64_t ReadPragmaInt(SqlDatabase& db, const char* sql) {
  SqlStatement s(db, sql);
  return s.Step() ? s.Int(0) : 0;
}

// A name for an in-memory state that every connection of one device shares
// and no other device can name: the process and a count.
std::string MemoryStateName() {
  static std::atomic<uint64_t> next{1};
  return "file:/kivo-device-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)) +
         "?vfs=memdb";
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to, which puts all connections behind one lock; it must be told
// before it starts (later, the call is refused and nothing changes).
void TurnOffMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

void StateStore::Connect(const std::string& name, bool memory) {
  name_ = name;
  memory_ = memory;
  db_.Open(name, memory);
  // Writers of one device queue in the pool, not here; a reader may still
  // meet a writer's short lock (WAL index) and waits instead of failing.
  sqlite3_busy_timeout(db_.handle(), 10000);
  db_.Exec("PRAGMA synchronous = FULL");
}

std::unique_ptr<StateStore> StateStore::Connect() const {
  std::unique_ptr<StateStore> store(new StateStore());
  store->Connect(name_, memory_);
  return store;
}

std::unique_ptr<StateStore> StateStore::Open(const std::string& path, std::string* error) {
  TurnOffMemoryStatistics();
  std::unique_ptr<StateStore> store(new StateStore());
  if (!path.empty() && !store->lock_.Acquire(path, error)) return nullptr;
  try {
    store->Connect(path.empty() ? MemoryStateName() : path, path.empty());
    if (!path.empty()) {
      SqlStatement wal(store->db_, "PRAGMA journal_mode = WAL");
      std::string mode = wal.Step() ? wal.Blob(0) : std::string();
      if (mode != "wal") throw StoreError("cannot switch to WAL journal mode (got \"" + mode + "\")");
    }
    store->PrepareSchema();
  } catch (const StoreError& e) {
    *error = "state file " + (path.empty() ? std::string("(memory)") : path) + ": " + e.what();
    return nullptr;
  }
  return store;
}

void StateStore::PrepareSchema() {
  const int64_t version = ReadPragmaInt(db_, "PRAGMA user_version");
  if (version == kSchemaVersion) return;
  if (version > kSchemaVersion) {
    throw StoreError("schema version " + std::to_string(version) + " is newer than this emulator's (" +
                     std::to_string(kSchemaVersion) + ")");
  }
  if (version != 0 || ReadPragmaInt(db_, "SELECT COUNT(*) FROM sqlite_master") != 0) {
    throw StoreError("not a state file of this emulator (unknown schema)");
  }
  Begin();
  try {
    db_.Exec(kSchemaV1);
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
}

void StateStore::Begin(bool readOnly) {
  SqlStatement s(db_, readOnly ? "BEGIN" : "BEGIN IMMEDIATE");
  s.Run();
}

void StateStore::Commit() {
  SqlStatement s(db_, "COMMIT");
  s.Run();
}

void StateStore::Rollback() noexcept {
  // Harmless when no transaction is open (SQLite then reports an error that
  // is of no interest here).
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void StateStore::Clear() {
  db_.Exec(
      "DELETE FROM group_members; DELETE FROM permission_groups; DELETE FROM block_data;"
      "DELETE FROM blocks; DELETE FROM applications; DELETE FROM sqlite_sequence;");
}

uint32_t StateStore::InsertedId(const char* what) {
  const int64_t id = sqlite3_last_insert_rowid(db_.handle());
  if (id <= 0 || id > std::numeric_limits<uint32_t>::max()) {
    throw StoreError(std::string("no ") + what + " identifiers left");
  }
  return static_cast<uint32_t>(id);
}

void StateStore::RunOnRow(const char* sql, uint32_t key) {
  SqlStatement s(db_, sql);
  s.Bind(1, key).Run();
}

void StateStore::RunOnRow(const char* sql, uint32_t key, uint32_t value) {
  SqlStatement s(db_, sql);
  s.Bind(1, key).Bind(2, value).Run();
}

void StateStore::RunOnRow(const char* sql, uint32_t key, const std::string* bytes) {
  SqlStatement s(db_, sql);
  s.Bind(1, key).BindBlob(2, *bytes).Run();
}

uint32_t StateStore::CountOf(SqlStatement& statement) { return statement.Step() ? statement.U32(0) : 0; }

std::vector<uint32_t> StateStore::Column(SqlStatement& statement) {
  std::vector<uint32_t> out;
  while (statement.Step()) out.push_back(statement.U32(0));
  return out;
}

// ---- Applications ------------------------------------------------------------

std::optional<uint32_t> StateStore::FindApplication(const uint8_t fingerprint[20]) {
  SqlStatement s(db_, "SELECT id FROM applications WHERE fingerprint = ?1");
  s.BindBlob(1, fingerprint, 20);
  if (!s.Step()) return std::nullopt;
  return s.U32(0);
}

uint32_t StateStore::AddApplication(const uint8_t fingerprint[20], const std::string& attribute1,
                                    const std::string& attribute2) {
  SqlStatement s(db_, "INSERT INTO applications(fingerprint, attribute1, attribute2) VALUES(?1, ?2, ?3)");
  s.BindBlob(1, fingerprint, 20).BindBlob(2, attribute1).BindBlob(3, attribute2).Run();
  return InsertedId("application");
}

std::optional<ApplicationRecord> StateStore::GetApplication(uint32_t id) {
  SqlStatement s(db_, "SELECT id, attribute1, attribute2 FROM applications WHERE id = ?1");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return ApplicationRecord{s.U32(0), s.Blob(1), s.Blob(2)};
}

uint32_t StateStore::CountApplications() {
  SqlStatement s(db_, "SELECT COUNT(*) FROM applications");
  return CountOf(s);
}

std::vector<uint32_t> StateStore::ListApplications(uint32_t start, uint32_t limit) {
  SqlStatement s(db_, "SELECT id FROM applications ORDER BY id LIMIT ?1 OFFSET ?2");
  s.Bind(1, limit).Bind(2, start);
  return Column(s);
}

void StateStore::RemoveApplication(uint32_t id) {
  RunOnRow("DELETE FROM group_members WHERE group_handle IN (SELECT handle FROM permission_groups WHERE owner = ?1)",
           id);
  RunOnRow("DELETE FROM permission_groups WHERE owner = ?1", id);
  RunOnRow("DELETE FROM block_data WHERE handle IN (SELECT handle FROM blocks WHERE owner = ?1)", id);
  RunOnRow("DELETE FROM blocks WHERE owner = ?1", id);
  RunOnRow("UPDATE blocks SET locked_by = 0 WHERE locked_by = ?1", id);
  RunOnRow("DELETE FROM applications WHERE id = ?1", id);
}

// ---- Blocks ------------------------------------------------------------------

uint32_t StateStore::CountAllBlocks() {
  SqlStatement s(db_, "SELECT COUNT(*) FROM blocks");
  return CountOf(s);
}

uint64_t StateStore::AllocatedBytes() {
  SqlStatement s(db_, "SELECT COALESCE(SUM(size), 0) FROM blocks");
  return s.Step() ? static_cast<uint64_t>(s.Int(0)) : 0;
}

uint32_t StateStore::AddBlock(const BlockRecord& block) {
  SqlStatement s(db_,
                 "INSERT INTO blocks(owner, name, size, visibility, locked_by, writes, write_limit) "
                 "VALUES(?1, ?2, ?3, ?4, 0, 0, ?5)");
  s.Bind(1, block.owner).BindBlob(2, block.name).Bind(3, block.size).Bind(4, block.visibility).Bind(5, block.writeLimit);
  s.Run();
  const uint32_t handle = InsertedId("block");
  SqlStatement data(db_, "INSERT INTO block_data(handle, data) VALUES(?1, ?2)");
  data.Bind(1, handle).BindZeroBlob(2, block.size).Run();
  return handle;
}

std::optional<BlockRecord> StateStore::GetBlock(uint32_t handle) {
  SqlStatement s(db_,
                 "SELECT handle, owner, name, size, visibility, locked_by, writes, write_limit "
                 "FROM blocks WHERE handle = ?1");
  s.Bind(1, handle);
  if (!s.Step()) return std::nullopt;
  BlockRecord b;
  b.handle = s.U32(0);
  b.owner = s.U32(1);
  b.name = s.Blob(2);
  b.size = s.U32(3);
  b.visibility = s.U32(4);
  b.lockedBy = s.U32(5);
  b.writes = s.U32(6);
  b.writeLimit = s.U32(7);
  return b;
}

void StateStore::RemoveBlock(uint32_t handle) {
  RunOnRow("DELETE FROM block_data WHERE handle = ?1", handle);
  RunOnRow("DELETE FROM blocks WHERE handle = ?1", handle);
}

void StateStore::SetBlockName(uint32_t handle, const std::string& name) {
  RunOnRow("UPDATE blocks SET name = ?2 WHERE handle = ?1", handle, &name);
}

void StateStore::SetBlockVisibility(uint32_t handle, uint32_t visibility) {
  RunOnRow("UPDATE blocks SET visibility = ?2 WHERE handle = ?1", handle, visibility);
}

void StateStore::SetBlockLock(uint32_t handle, uint32_t lockedBy) {
  RunOnRow("UPDATE blocks SET locked_by = ?2 WHERE handle = ?1", handle, lockedBy);
}

void StateStore::SetBlockWrites(uint32_t handle, uint32_t writes) {
  RunOnRow("UPDATE blocks SET writes = ?2 WHERE handle = ?1", handle, writes);
}

uint32_t StateStore::CountBlocks(uint32_t application, bool othersVisible) {
  SqlStatement s(db_, "SELECT COUNT(*) FROM blocks WHERE owner = ?1 OR (?2 AND visibility <> 0)");
  s.Bind(1, application).Bind(2, othersVisible ? 1 : 0);
  return CountOf(s);
}

std::vector<uint32_t> StateStore::ListBlocks(uint32_t application, bool othersVisible, uint32_t start,
                                             uint32_t limit) {
  SqlStatement s(db_,
                 "SELECT handle FROM blocks WHERE owner = ?1 OR (?2 AND visibility <> 0) "
                 "ORDER BY handle LIMIT ?3 OFFSET ?4");
  s.Bind(1, application).Bind(2, othersVisible ? 1 : 0).Bind(3, limit).Bind(4, start);
  return Column(s);
}

namespace {

// Incremental blob I/O on one block's data, so a 4 KiB chunk of a large
// block is read or written without loading the whole block.
class BlockBlob {
 public:
  BlockBlob(const SqlDatabase& db, uint32_t handle, bool write) : db_(db) {
    db_.Check(sqlite3_blob_open(db_.handle(), "main", "block_data", "data", handle, write ? 1 : 0, &blob_),
              "open block data");
  }
  ~BlockBlob() { sqlite3_blob_close(blob_); }
  BlockBlob(const BlockBlob&) = delete;
  BlockBlob& operator=(const BlockBlob&) = delete;
  sqlite3_blob* get() const { return blob_; }
  const SqlDatabase& db() const { return db_; }

 private:
  const SqlDatabase& db_;
  sqlite3_blob* blob_ = nullptr;
};

}  // namespace

void StateStore::WriteBlockData(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  BlockBlob blob(db_, handle, true);
  db_.Check(sqlite3_blob_write(blob.get(), data, static_cast<int>(size), static_cast<int>(offset)), "write block");
}

std::vector<uint8_t> StateStore::ReadBlockData(uint32_t handle, uint32_t offset, uint32_t size) {
  std::vector<uint8_t> out(size);
  if (size == 0) return out;
  BlockBlob blob(db_, handle, false);
  db_.Check(sqlite3_blob_read(blob.get(), out.data(), static_cast<int>(size), static_cast<int>(offset)),
            "read block");
  return out;
}

// ---- Groups ------------------------------------------------------------------

uint32_t StateStore::CountAllGroups() {
  SqlStatement s(db_, "SELECT COUNT(*) FROM permission_groups");
  return CountOf(s);
}

uint32_t StateStore::AddGroup(const GroupRecord& group) {
  SqlStatement s(db_, "INSERT INTO permission_groups(owner, scope, name, permissions) VALUES(?1, ?2, ?3, ?4)");
  s.Bind(1, group.owner).Bind(2, group.scope).BindBlob(3, group.name).Bind(4, group.permissions).Run();
  return InsertedId("group");
}

std::optional<GroupRecord> StateStore::GetGroup(uint32_t handle) {
  SqlStatement s(db_, "SELECT handle, owner, scope, name, permissions FROM permission_groups WHERE handle = ?1");
  s.Bind(1, handle);
  if (!s.Step()) return std::nullopt;
  return GroupRecord{s.U32(0), s.U32(1), s.U32(2), s.Blob(3), s.U32(4)};
}

void StateStore::RemoveGroup(uint32_t handle) {
  RunOnRow("DELETE FROM group_members WHERE group_handle = ?1", handle);
  RunOnRow("DELETE FROM permission_groups WHERE handle = ?1", handle);
}

void StateStore::SetGroupName(uint32_t handle, const std::string& name) {
  RunOnRow("UPDATE permission_groups SET name = ?2 WHERE handle = ?1", handle, &name);
}

void StateStore::SetGroupPermissions(uint32_t handle, uint32_t permissions) {
  RunOnRow("UPDATE permission_groups SET permissions = ?2 WHERE handle = ?1", handle, permissions);
}

uint32_t StateStore::CountGroups(uint32_t application, uint32_t scope) {
  SqlStatement s(db_, "SELECT COUNT(*) FROM permission_groups WHERE scope = ?2 AND (?2 = 1 OR owner = ?1)");
  s.Bind(1, application).Bind(2, scope);
  return CountOf(s);
}

std::vector<uint32_t> StateStore::ListGroups(uint32_t application, uint32_t scope, uint32_t start, uint32_t limit) {
  SqlStatement s(db_,
                 "SELECT handle FROM permission_groups WHERE scope = ?2 AND (?2 = 1 OR owner = ?1) "
                 "ORDER BY handle LIMIT ?3 OFFSET ?4");
  s.Bind(1, application).Bind(2, scope).Bind(3, limit).Bind(4, start);
  return Column(s);
}

uint32_t StateStore::CountMembers(uint32_t group) {
  SqlStatement s(db_, "SELECT COUNT(*) FROM group_members WHERE group_handle = ?1");
  s.Bind(1, group);
  return CountOf(s);
}

std::vector<uint32_t> StateStore::ListMembers(uint32_t group, uint32_t start, uint32_t limit) {
  SqlStatement s(db_, "SELECT member FROM group_members WHERE group_handle = ?1 ORDER BY rowid LIMIT ?2 OFFSET ?3");
  s.Bind(1, group).Bind(2, limit).Bind(3, start);
  return Column(s);
}

bool StateStore::HasMember(uint32_t group, uint32_t member) {
  SqlStatement s(db_, "SELECT 1 FROM group_members WHERE group_handle = ?1 AND member = ?2");
  s.Bind(1, group).Bind(2, member);
  return s.Step();
}

void StateStore::AddMember(uint32_t group, uint32_t member) {
  SqlStatement s(db_, "INSERT OR IGNORE INTO group_members(group_handle, member) VALUES(?1, ?2)");
  s.Bind(1, group).Bind(2, member).Run();
}

void StateStore::RemoveMember(uint32_t group, uint32_t member) {
  SqlStatement s(db_, "DELETE FROM group_members WHERE group_handle = ?1 AND member = ?2");
  s.Bind(1, group).Bind(2, member).Run();
}

}  // namespace kivo::device
