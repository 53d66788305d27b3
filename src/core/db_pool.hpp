#pragma once
// The pool: one connection with FIFO waiters and a 30 s acquire time-out, foreign keys on for
// every connection, and a lazily connecting form for a database that could not be opened at
// start. A database file that is moved, deleted or replaced while the program runs is
// noticed at the next acquisition and opened again. A caller holds the connection through a
// lease.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db_connection.hpp"
#include "core/db_settings.hpp"

namespace tarnu::core::db {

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

}  // namespace tarnu::core::db
