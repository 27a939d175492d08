// RAII wrappers of the SQLite connection and its prepared statements.
#include "device/sql.h"

namespace kivo::device {

SqlDatabase::~SqlDatabase() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void SqlDatabase::Open(const std::string& path) {
  // No shared cache and no URI names: the path is a plain file name that
  // outside input never shapes.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw StoreError("cannot open " + path + ": " + message);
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

SqlStatement::SqlStatement(const SqlDatabase& db, const char* sql) : db_(db) {
  db_.Check(sqlite3_prepare_v2(db_.handle(), sql, -1, &stmt_, nullptr), "prepare");
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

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
