// A thin RAII layer over SQLite for the device's state store: one owner of
// the connection, one of each prepared statement. Every value reaches SQL as a
// bound parameter; statements are fixed text written in this directory.
//
// A connection keeps the statements it prepared, by the address of their
// text, and hands them out again: preparing (parsing and planning) costs
// more than running the small statements of a command. A connection is used
// by one thread at a time.
//
// Failures throw StoreError. The device catches it around each command, rolls
// the command's transaction back and answers with a device status, so no
// exception ever leaves Device::Handle.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace kivo::device {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SqlDatabase {
 public:
  SqlDatabase() = default;
  ~SqlDatabase();
  SqlDatabase(const SqlDatabase&) = delete;
  SqlDatabase& operator=(const SqlDatabase&) = delete;

  // Opens (creating) path; ":memory:" for a private in-memory database.
  // With uri, name is an SQLite URI this directory made (an in-memory
  // database shared by the connections that name it), never outside input.
  void Open(const std::string& name, bool uri = false);
  // Runs fixed SQL text without parameters (pragmas, schema, BEGIN/COMMIT).
  void Exec(const char* sql);
  sqlite3* handle() const { return db_; }
  // Throws StoreError with SQLite's message when rc is not one of ok1/ok2.
  void Check(int rc, const char* what, int ok1 = SQLITE_OK, int ok2 = SQLITE_OK) const;

 private:
  friend class SqlStatement;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, Cached> statements_;  // by the address of their fixed text
};

class SqlStatement {
 public:
  // sql must be fixed text that outlives the database (a literal): the
  // prepared statement is kept for the next use of the same text.
  SqlStatement(SqlDatabase& db, const char* sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // Parameters count from 1, as in SQLite.
  SqlStatement& Bind(int index, int64_t value);
  SqlStatement& BindBlob(int index, const void* data, size_t size);
  SqlStatement& BindBlob(int index, const std::string& bytes) { return BindBlob(index, bytes.data(), bytes.size()); }
  SqlStatement& BindZeroBlob(int index, uint32_t size);

  // Steps once: true when a row is ready, false when the statement is done.
  bool Step();
  // Steps to the end (for statements that return no rows).
  void Run();

  int64_t Int(int column) const;
  uint32_t U32(int column) const { return static_cast<uint32_t>(Int(column)); }
  std::string Blob(int column) const;

 private:
  const SqlDatabase& db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* cachedInUse_ = nullptr;  // the cache entry, when stmt_ is one; else stmt_ is ours
};

}  // namespace kivo::device
