// RAII wrappers of the SQLite connection and its prepared statements.
#include "device/sql.h"

namespace kivo::device {

SqlDatabase::~SqlDatabase() {
  for (auto& entry : statements_) sqlite3_finalize(entry.second.stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void SqlDatabase::Open(const std::string& name, bool uri) {
  // No shared cache; a URI only when this directory made it. A file's path
  // is a plain file name that outside input never shapes. One thread at a
  // time uses a connection, so it needs no mutex of its own.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw StoreError("cannot open " + name + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

void SqlDatabase::Exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw StoreError(text);
  }
}

void SqlDatabase::Check(int rc, const char* what, int ok1, int ok2) const {
  if (rc == ok1 || rc == ok2) return;
  throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

SqlStatement::SqlStatement(SqlDatabase& db, const char* sql) : db_(db) {
  SqlDatabase::Cached& cached = db.statements_[sql];
  if (cached.stmt != nullptr && !cached.inUse) {
    stmt_ = cached.stmt;
  } else {
    db_.Check(sqlite3_prepare_v3(db_.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr), "prepare");
    // The first of its text is kept; one prepared while that is in use (a
    // statement run inside the loop of another of the same text) is not.
    if (cached.stmt == nullptr) cached.stmt = stmt_;
  }
  if (stmt_ == cached.stmt) {
    cached.inUse = true;
    cachedInUse_ = &cached.inUse;
  }
}

SqlStatement::~SqlStatement() {
  if (cachedInUse_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Ready for the next use: no transaction held open by a half-read result,
  // no value of this use left bound.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *cachedInUse_ = false;
}

SqlStatement& SqlStatement::Bind(int index, int64_t value) {
  db_.Check(sqlite3_bind_int64(stmt_, index, value), "bind");
  return *this;
}

SqlStatement& SqlStatement::BindBlob(int index, const void* data, size_t size) {
  // An empty blob must still be a blob, not NULL: the columns are NOT NULL.
  static const char kEmpty = 0;
  db_.Check(sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size, SQLITE_TRANSIENT), "bind");
  return *this;
}

SqlStatement& SqlStatement::BindZeroBlob(int index, uint32_t size) {
  db_.Check(sqlite3_bind_zeroblob64(stmt_, index, size), "bind");
  return *this;
}

bool SqlStatement::Step() {
  int rc = sqlite3_step(stmt_);
  db_.Check(rc, "step", SQLITE_ROW, SQLITE_DONE);
  return rc == SQLITE_ROW;
}

void SqlStatement::Run() {
  while (Step()) {
  }
}

int64_t SqlStatement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqlStatement::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace kivo::device
