#pragma once

// Small RAII wrappers over the SQLite C API for the registry. Every failure is raised as
// core::DatabaseError with SQLite's own message. A connection belongs to one thread at a time.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessovar::server {

class SqliteStatement;

class SqliteConnection {
 public:
  // Opens (creating when missing) the database in autocommit mode with the given busy
  // timeout. Throws DatabaseError when it cannot be opened.
  SqliteConnection(const std::filesystem::path& path, int busy_timeout_ms);
  ~SqliteConnection();
  // Moving is for handing a fresh connection out of a factory, before any statement exists.
  SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  SqliteConnection& operator=(SqliteConnection&&) = delete;

  // Runs statements that take no parameters and return no rows of interest.
  void exec(const char* sql);
  SqliteStatement prepare(std::string_view sql);
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  [[noreturn]] void fail() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteConnection& connection, sqlite3_stmt* statement)
      : connection_(&connection), statement_(statement) {}
  ~SqliteStatement() { sqlite3_finalize(statement_); }
  SqliteStatement(SqliteStatement&& other) noexcept
      : connection_(other.connection_), statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  SqliteStatement& operator=(SqliteStatement&&) = delete;

  // Parameters are numbered from 1.
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind_null(int index);

  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  // Columns are numbered from 0.
  bool is_null(int column) const;
  std::string text(int column) const;
  double real(int column) const;
  std::int64_t integer(int column) const;
  std::optional<double> optional_real(int column) const;

 private:
  void check(int result) const;

  SqliteConnection* connection_;
  sqlite3_stmt* statement_;
};

// A write transaction begun with BEGIN IMMEDIATE (the database's write lock, waiting up to the
// busy timeout). Rolled back on destruction unless committed, so a failure anywhere in between
// leaves nothing behind and propagates unchanged.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(SqliteConnection& connection);
  ~ImmediateTransaction();
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;

  void commit();

 private:
  SqliteConnection& connection_;
  bool open_ = true;
};

}  // namespace tessovar::server
