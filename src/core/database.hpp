#pragma once
// The local SQLite database: a pool of one connection with FIFO waiters and a 30 s
// acquire time-out, foreign keys on for every connection, and a lazily connecting form for
// a database that could not be opened at start. A database file that is moved, deleted or
// replaced while the program runs is noticed at the next acquisition and opened again.
// Plus a thin statement wrapper.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace tarnu::db {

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
  double column_double(int col) const;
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

// How a transaction takes its lock: DEFERRED at its first read or write, IMMEDIATE at once
// (the write lock up front, so a writer never fails half-way on another writer's lock).
enum class Begin { Deferred, Immediate };

// One transaction on a connection: begun by the constructor, rolled back by the destructor
// unless commit() ran. A connection already in a transaction refuses a second one (the
// constructor throws SQLite's own error and the outer transaction goes on untouched).
class Transaction {
 public:
  explicit Transaction(Connection& conn, Begin mode = Begin::Deferred);  // throws DbError
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Throws DbError when SQLite refuses; the transaction is then rolled back by the
  // destructor (a refused COMMIT can leave it open).
  void commit();
  // Still inside the transaction: some errors (a full disk, say) make SQLite end it.
  bool open() const;
  // Begins again, in the same mode, when an error has ended the transaction; nothing while
  // it is still open or once committed. Throws DbError.
  void reopen();

 private:
  Connection& conn_;
  Begin mode_;
  bool committed_ = false;
};

class Pool;

// The pool's connection, held until the lease ends. A lease left inside a transaction is
// rolled back on release so the next caller always gets a connection in autocommit.
class Lease {
 public:
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  using ConnectHook = std::function<void(Connection&)>;

  // Opens one connection now (bounded by the acquire time-out); throws DbError when the
  // URL cannot be parsed or the database cannot be opened. `on_connect` runs on every
  // connection the pool opens, this first one included, before anyone uses it.
  static std::shared_ptr<Pool> connect(const PoolSettings& settings, std::string_view url, ConnectHook on_connect = {});
  // Opens nothing now; every acquisition connects when no connection is open. Throws only
  // when the URL cannot be parsed. `on_connect` as above.
  static std::shared_ptr<Pool> connect_lazy(const PoolSettings& settings, std::string_view url,
                                            ConnectHook on_connect = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits (FIFO) for the connection; throws DbError on time-out or a failed connect.
  Lease acquire();
  // Callers waiting in line for the connection now.
  std::size_t waiting() const;
  // Acquire, run one statement without parameters, release.
  void execute(std::string_view sql);

  // Runs on every connection this pool opens from now on (and on the idle one, if any).
  void add_connect_hook(ConnectHook hook);

  const PoolSettings& settings() const { return settings_; }
  bool is_lazy() const { return lazy_; }

 private:
  // A caller in line. Each waits on its own condition, so a hand-off wakes only the caller
  // it goes to, not everyone in line.
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  Pool(const PoolSettings& settings, ConnectOptions options, bool lazy, ConnectHook on_connect);
  std::unique_ptr<Connection> open_connection();
  void release(std::unique_ptr<Connection> conn);
  // With the lock held: gives the connection slot to the first caller in line, or frees it.
  void hand_on_locked();
  void maintenance_loop();
  std::chrono::steady_clock::time_point stale_at(const Connection& conn) const;
  bool retire_if_stale(std::chrono::steady_clock::time_point now);
  void retire_moved(std::unique_ptr<Connection> conn);

  friend class Lease;
  PoolSettings settings_;
  ConnectOptions options_;
  bool lazy_;
  ConnectHook on_connect_;
  std::vector<ConnectHook> hooks_;

  mutable std::mutex m_;
  std::condition_variable maintenance_cv_;
  std::unique_ptr<Connection> idle_;
  bool checked_out_ = false;
  std::deque<Waiter*> waiters_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point maintenance_wake_ = std::chrono::steady_clock::time_point::max();
  std::thread maintenance_;
};

}  // namespace tarnu::db
