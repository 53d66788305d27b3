#pragma once
// The database's errors and the settings of its connection and pool: all a reader of a
// database error or a database URL needs.
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnu::core::db {

class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& text, int code = 0) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }  // SQLite's extended result code, 0 when not from SQLite

 private:
  int code_;
};

// A data operation refused or failed: what() is the whole text for whoever asked, a command
// passes it on to the page as it is.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "sqlite:" or "sqlite://" followed by the file path (percent-encoded where needed), an
// optional query "mode=ro|rw|rwc|memory"; ":memory:" for an in-memory database.
struct ConnectOptions {
  std::string filename;
  bool read_only = false;
  bool create_if_missing = false;
  bool in_memory = false;
};
ConnectOptions parse_database_url(std::string_view url);  // throws DbError

struct PoolSettings {
  std::size_t max_connections = 1;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds slow_acquire_threshold = std::chrono::seconds(2);
  bool test_before_acquire = true;
};

}  // namespace tarnu::core::db
