#pragma once
// One open SQLite connection and its statements: a thin wrapper that binds, steps and reads
// columns, and keeps the statements run on every cycle prepared.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/db_settings.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnu::core::db {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  // A statement its connection keeps prepared (see Connection::cached): this handle uses it
  // and, when it ends, resets it and gives it back instead of finalizing it.
  Statement(sqlite3* db, sqlite3_stmt* kept, bool* in_use);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind_blob(int index, const void* data, std::size_t size);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }

  // Runs to the next row: true when a row is there, false when done. Throws DbError.
  bool step();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  std::int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool* kept_in_use_ = nullptr;  // set while a kept statement is lent to this handle
};

// One open SQLite connection.
class Connection {
 public:
  explicit Connection(const ConnectOptions& options);  // throws DbError
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void execute(std::string_view sql);  // one or more statements without parameters
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  // The statement for `sql`, prepared at its first use and kept for the connection's life:
  // for statements run on every cycle, whose preparing (triggers and indexes included) costs
  // more than running them. A statement already lent out (a nested use of the same text) is
  // prepared afresh instead.
  Statement cached(std::string_view sql);
  std::int64_t changes() const;
  bool in_transaction() const;
  // True when the file this connection has open is no longer the one at its path (renamed,
  // deleted or replaced since it was opened). Always false for an in-memory database.
  bool file_has_moved() const;
  sqlite3* raw() const { return db_; }

  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point idle_since;

 private:
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Kept>, std::less<>> kept_;
};

}  // namespace tarnu::core::db
