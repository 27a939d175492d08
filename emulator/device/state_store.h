// The device's durable state in SQLite: registered applications, blocks with
// their data, permission groups and their members. One command runs as one
// transaction (Begin .. Commit), in WAL mode with synchronous=FULL, so a
// command the device acknowledged survives a kill of the emulator.
//
// Session keys are deliberately not here: they stay in memory
// (registrations.h), so no key is ever written to disk.
//
// One StateStore is one connection to the state, used by one thread at a
// time; the device holds a pool of them (state_pool.h), which also decides
// which transactions may run side by side. Failures throw StoreError
// (sql.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/sql.h"
#include "device/state_lock.h"

namespace kivo::device {

constexpr int kSchemaVersion = 1;

struct ApplicationRecord {
  uint32_t id = 0;
  std::string attribute1;  // identity string 1 as registered (UTF-8)
  std::string attribute2;  // identity string 2 as registered (UTF-8)
};

struct BlockRecord {
  uint32_t handle = 0;
  uint32_t owner = 0;       // ApplicationId
  std::string name;         // UTF-8
  uint32_t size = 0;        // bytes
  uint32_t visibility = 0;  // 0 private, 1 readable, 2 writable by others
  uint32_t lockedBy = 0;    // ApplicationId of the lock holder, 0 unlocked
  uint32_t writes = 0;      // write chunks accepted so far
  uint32_t writeLimit = 0;  // write chunks allowed in the block's life
};

struct GroupRecord {
  uint32_t handle = 0;
  uint32_t owner = 0;
  uint32_t scope = 0;  // 0 application, 1 device
  std::string name;    // UTF-8
  uint32_t permissions = 0;
};

class StateStore {
 public:
  // Opens the state at path, or a private in-memory state when path is
  // empty. A file is locked first (StateFileLock: created 0600 when missing,
  // refused when others may write it) and must be a state file of this
  // schema version or a new/empty database. Null with *error set on
  // failure.
  static std::unique_ptr<StateStore> Open(const std::string& path, std::string* error);

  // One more connection to the state of an open store: the same file, or
  // the same in-memory database.
  std::unique_ptr<StateStore> Connect() const;

  // A transaction that only reads starts deferred: in WAL mode it reads a
  // snapshot while a writer goes on. One that writes takes the write lock
  // at once.
  void Begin(bool readOnly = false);
  void Commit();
  void Rollback() noexcept;

  // Deletes everything and restarts the numbering of identifiers.
  void Clear();

  // Applications, identified by their fingerprint.
  std::optional<uint32_t> FindApplication(const uint8_t fingerprint[20]);
  uint32_t AddApplication(const uint8_t fingerprint[20], const std::string& attribute1, const std::string& attribute2);
  std::optional<ApplicationRecord> GetApplication(uint32_t id);
  uint32_t CountApplications();
  std::vector<uint32_t> ListApplications(uint32_t start, uint32_t limit);
  // Removes the application with its blocks, their data, its groups and
  // their members, and releases the locks it holds on other blocks.
  void RemoveApplication(uint32_t id);

  // Blocks.
  uint32_t CountAllBlocks();
  uint64_t AllocatedBytes();
  uint32_t AddBlock(const BlockRecord& block);  // data zero-filled; returns the handle
  std::optional<BlockRecord> GetBlock(uint32_t handle);
  void RemoveBlock(uint32_t handle);
  void SetBlockName(uint32_t handle, const std::string& name);
  void SetBlockVisibility(uint32_t handle, uint32_t visibility);
  void SetBlockLock(uint32_t handle, uint32_t lockedBy);
  void SetBlockWrites(uint32_t handle, uint32_t writes);
  // The caller's own blocks, or with othersVisible also the blocks of other
  // applications whose visibility is not private; in handle order.
  uint32_t CountBlocks(uint32_t application, bool othersVisible);
  std::vector<uint32_t> ListBlocks(uint32_t application, bool othersVisible, uint32_t start, uint32_t limit);
  // offset + size must lie inside the block (the caller checked).
  void WriteBlockData(uint32_t handle, uint32_t offset, const uint8_t* data, uint32_t size);
  std::vector<uint8_t> ReadBlockData(uint32_t handle, uint32_t offset, uint32_t size);

  // Permission groups.
  uint32_t CountAllGroups();
  uint32_t AddGroup(const GroupRecord& group);
  std::optional<GroupRecord> GetGroup(uint32_t handle);
  void RemoveGroup(uint32_t handle);
  void SetGroupName(uint32_t handle, const std::string& name);
  void SetGroupPermissions(uint32_t handle, uint32_t permissions);
  // Scope 0: the application's own groups of scope 0; scope 1: every group
  // of scope 1. In handle order.
  uint32_t CountGroups(uint32_t application, uint32_t scope);
  std::vector<uint32_t> ListGroups(uint32_t application, uint32_t scope, uint32_t start, uint32_t limit);

  // Group members, in the order they were added.
  uint32_t CountMembers(uint32_t group);
  std::vector<uint32_t> ListMembers(uint32_t group, uint32_t start, uint32_t limit);
  bool HasMember(uint32_t group, uint32_t member);
  void AddMember(uint32_t group, uint32_t member);  // no effect when present
  void RemoveMember(uint32_t group, uint32_t member);

 private:
  StateStore() = default;
  // Opens the connection: name is the file, or the URI of the shared
  // in-memory database.
  void Connect(const std::string& name, bool memory);
  void PrepareSchema();
  uint32_t InsertedId(const char* what);
  // Runs a statement of fixed text with the key as parameter 1 and, when
  // given, a value as parameter 2.
  void RunOnRow(const char* sql, uint32_t key);
  void RunOnRow(const char* sql, uint32_t key, uint32_t value);
  void RunOnRow(const char* sql, uint32_t key, const std::string* bytes);
  uint32_t CountOf(SqlStatement& statement);
  std::vector<uint32_t> Column(SqlStatement& statement);

  StateFileLock lock_;  // held by the first connection only
  std::string name_;
  bool memory_ = false;
  SqlDatabase db_;
};

}  // namespace kivo::device
