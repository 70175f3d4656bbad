/*
 * Implements the SQLite wrappers. The connection opens the file, and every non-OK result becomes
 * core::DatabaseError carrying SQLite's latest message through fail(). Each statement keeps a
 * pointer back to its connection, so a failed bind or step reports that connection's error text.
 * Parameters are bound by a 1-based index, rows are stepped one by one, and columns are read by a
 * 0-based index. ImmediateTransaction takes the write lock in its constructor and rolls back in
 * its destructor unless commit() has succeeded.
 */
#include "tessovar/server/sqlite_db.h"

#include "tessovar/core/errors.h"

namespace tessovar::server {

SqliteConnection::SqliteConnection(const std::filesystem::path& path, int busy_timeout_ms) {
  const int result =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails, and that handle holds the detailed
  // message; when it is null, the result code's generic text is used instead. The handle is closed
  // here because a throwing constructor never reaches the destructor.
  if (result != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw core::DatabaseError(message);
  }
  // Same cleanup as above: without it, a failed timeout setting would leak the open handle.
  if (sqlite3_busy_timeout(db_, busy_timeout_ms) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw core::DatabaseError(message);
  }
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

void SqliteConnection::fail() const { throw core::DatabaseError(sqlite3_errmsg(db_)); }

void SqliteConnection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    // The statement may be null after a failed prepare, which sqlite3_finalize accepts. fail()
    // then reads the message from the connection.
    sqlite3_finalize(statement);
    fail();
  }
  // The length is passed explicitly, so the SQL text need not be NUL-terminated.
  return SqliteStatement(*this, statement);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

void SqliteStatement::check(int result) const {
  if (result != SQLITE_OK) connection_->fail();
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string_view only has to live for the
  // duration of this call.
  check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  check(sqlite3_bind_double(statement_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(statement_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  check(sqlite3_bind_null(statement_, index));
  return *this;
}

bool SqliteStatement::step() {
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  // Any other result throws, for example SQLITE_BUSY once the busy timeout has run out, or a
  // constraint violation. fail() is [[noreturn]], so no return value is needed here.
  connection_->fail();
}

void SqliteStatement::run() {
  // Steps until SQLITE_DONE and discards any rows, so errors that surface on a later step still
  // throw.
  while (step()) {
  }
}

bool SqliteStatement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string SqliteStatement::text(int column) const {
  const unsigned char* value = sqlite3_column_text(statement_, column);
  // A NULL column reads as an empty string, so only is_null can tell NULL apart from ''.
  if (value == nullptr) return "";
  // The length comes from sqlite3_column_bytes, which is called after sqlite3_column_text, so
  // embedded NUL bytes are kept.
  return std::string(reinterpret_cast<const char*>(value),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

double SqliteStatement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::int64_t SqliteStatement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::optional<double> SqliteStatement::optional_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

ImmediateTransaction::ImmediateTransaction(SqliteConnection& connection) : connection_(connection) {
  connection_.exec("BEGIN IMMEDIATE");
}

ImmediateTransaction::~ImmediateTransaction() {
  // A destructor must not throw, so the ROLLBACK result is ignored here instead of going through
  // exec().
  if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void ImmediateTransaction::commit() {
  connection_.exec("COMMIT");
  // open_ is cleared only after COMMIT succeeds. If COMMIT throws, the destructor still rolls
  // back.
  open_ = false;
}

}  // namespace tessovar::server
