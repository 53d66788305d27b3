// The local SQLite database: what core/db_settings.hpp, db_connection.hpp, db_transaction.hpp and
// db_pool.hpp declare.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hex.hpp"
#include "core/db_connection.hpp"
#include "core/db_pool.hpp"
#include "core/db_settings.hpp"
#include "core/db_transaction.hpp"
#include "core/logging.hpp"
#include "core/telemetry.hpp"

namespace tarnu::core::db {

namespace {

constexpr std::string_view kPoolTarget = "sqlite_pool";

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(fmt::format("error returned from database: (code: {}) {}", code, msg ? msg : "unknown error"), code);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = common::hex_value(s[i + 1]), lo = common::hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

ConnectOptions parse_database_url(std::string_view url) {
  ConnectOptions o;
  if (url.starts_with("sqlite://")) {
    url.remove_prefix(9);
  } else if (url.starts_with("sqlite:")) {
    url.remove_prefix(7);
  } else if (auto colon = url.find("://"); colon != std::string_view::npos) {
    throw DbError(
        fmt::format("error with configuration: unsupported URL scheme `{}` for SQLite", url.substr(0, colon)));
  }
  auto q = url.find('?');
  std::string_view path = url.substr(0, q);
  if (path == ":memory:") {
    o.in_memory = true;
  } else {
    o.filename = percent_decode(path);
  }
  if (q != std::string_view::npos) {
    std::string_view params = url.substr(q + 1);
    while (!params.empty()) {
      auto amp = params.find('&');
      std::string_view pair = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
      if (key == "mode") {
        if (value == "ro") o.read_only = true;
        else if (value == "rw") {
        } else if (value == "rwc") o.create_if_missing = true;
        else if (value == "memory") o.in_memory = true;
        else throw DbError(fmt::format("error with configuration: unknown value \"{}\" for `mode`", value));
      } else {
        throw DbError(
            fmt::format("error with configuration: unknown query parameter `{}` while parsing connection URL", key));
      }
    }
  }
  return o;
}

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_sqlite(db, rc);
}

Statement::Statement(sqlite3* db, sqlite3_stmt* kept, bool* in_use) : db_(db), stmt_(kept), kept_in_use_(in_use) {
  *in_use = true;
}

Statement::~Statement() {
  if (!kept_in_use_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset now, not at the next use: a statement left mid-way would hold its read
  // transaction open (and keep the write-ahead log from being checkpointed).
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *kept_in_use_ = false;
}

Statement& Statement::bind(int i, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, i); rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, double v) {
  if (int rc = sqlite3_bind_double(stmt_, i, v); rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
  if (int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8); rc != SQLITE_OK)
    throw_sqlite(db_, rc);
  return *this;
}
Statement& Statement::bind_blob(int i, const void* data, std::size_t size) {
  if (int rc = sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT); rc != SQLITE_OK) throw_sqlite(db_, rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sqlite(db_, rc);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int Statement::column_type(int c) const { return sqlite3_column_type(stmt_, c); }
std::int64_t Statement::column_int64(int c) const { return sqlite3_column_int64(stmt_, c); }
std::string Statement::column_text(int c) const {
  const unsigned char* p = sqlite3_column_text(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> Statement::column_opt_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_text(c);
}
std::optional<std::int64_t> Statement::column_opt_int64(int c) const {
  if (is_null(c)) return std::nullopt;
  return column_int64(c);
}

// ---- Connection ----

namespace {

// A database file of ours that others may read (made by an earlier version of the program, or by
// a tool) is made private, with its log and shared-memory files: it holds window titles and
// activity. SQLite gives the log files it creates the database file's own mode, so tightening the
// database keeps the next ones private too. Files of another owner are left alone.
void make_private(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = path + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Said, not fatal: refusing a database the program cannot tighten (an immutable file, a
    // mount that keeps its modes) would stop the work it holds as well.
    if ((st.st_mode & 0077) != 0 && ::chmod(file.c_str(), st.st_mode & 0700) != 0)
      TLOG_WARN(log::kMain, "Could not make {} private: {}", file, std::strerror(errno));
  }
}

}  // namespace

Connection::Connection(const ConnectOptions& o) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  flags |= o.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (o.create_if_missing && !o.read_only) flags |= SQLITE_OPEN_CREATE;
  std::string name;
  if (o.in_memory) {
    name = ":memory:";
    flags |= SQLITE_OPEN_CREATE;
  } else {
    // As a "file:" URI so that characters such as '?' and '#' in the path stay part of it.
    name = "file:";
    for (char c : o.filename) {
      if (c == '?' || c == '#' || c == '%') name += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      else name.push_back(c);
    }
    if (o.filename.empty()) name = "";
  }
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = fmt::format("error returned from database: (code: {}) {}",
                                   db_ ? sqlite3_extended_errcode(db_) : rc,
                                   db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw DbError(text, code);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  try {
    execute("PRAGMA foreign_keys = ON;");
    // Opening is lazy in SQLite: read the schema now so that a file that is not a database
    // fails here, at connect time, rather than at the first statement.
    execute("SELECT count(*) FROM sqlite_master;");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
  if (!o.in_memory && !o.filename.empty() && !o.read_only) make_private(o.filename);
  created_at = idle_since = std::chrono::steady_clock::now();
}

Connection::~Connection() {
  for (auto& [key, kept] : kept_) sqlite3_finalize(kept->stmt);
  if (db_) sqlite3_close_v2(db_);
}

Statement Connection::cached(std::string_view sql) {
  auto it = kept_.find(sql);
  if (it == kept_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
    it = kept_.emplace(std::string(sql), std::make_unique<Kept>(Kept{stmt, false})).first;
  }
  Kept* kept = it->second.get();
  if (kept->in_use) return Statement(db_, sql);
  return Statement(db_, kept->stmt, &kept->in_use);
}

void Connection::execute(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) throw_sqlite(db_, rc);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::file_has_moved() const {
  int moved = 0;
  // SQLite's own test: the path no longer names the file it has open (no file there, or
  // another one). In-memory databases do not know the request.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

namespace {

// BEGIN, COMMIT and ROLLBACK run on every write of the capture cycle: kept prepared.
void begin_on(Connection& conn, Begin mode) {
  conn.cached(mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN").step();
}

}  // namespace

Transaction::Transaction(Connection& conn, Begin mode) : conn_(conn), mode_(mode) { begin_on(conn_, mode_); }

Transaction::~Transaction() {
  if (committed_ || !conn_.in_transaction()) return;
  try {
    conn_.cached("ROLLBACK").step();
  } catch (const DbError& e) {
    // The pool's release tries once more and drops the connection if it still cannot.
    TLOG_WARN(kPoolTarget, "Rollback failed: {}", e.what());
  }
}

void Transaction::commit() {
  conn_.cached("COMMIT").step();
  committed_ = true;
}

bool Transaction::open() const { return !committed_ && conn_.in_transaction(); }

void Transaction::reopen() {
  if (committed_ || conn_.in_transaction()) return;
  begin_on(conn_, mode_);
}

// ---- Lease ----

Lease::~Lease() {
  if (pool_) pool_->release(std::move(conn_));
}

// ---- Pool ----

Pool::Pool(const PoolSettings& settings, ConnectOptions options, bool lazy, ConnectHook on_connect)
    : settings_(settings), options_(std::move(options)), lazy_(lazy), on_connect_(std::move(on_connect)) {
  maintenance_ = std::thread([this] { maintenance_loop(); });
}

Pool::~Pool() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  maintenance_cv_.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
}

std::shared_ptr<Pool> Pool::connect(const PoolSettings& settings, std::string_view url, ConnectHook on_connect) {
  auto pool = std::shared_ptr<Pool>(new Pool(settings, parse_database_url(url), false, std::move(on_connect)));
  { auto lease = pool->acquire(); }  // the first connection goes back as the idle one
  return pool;
}

std::shared_ptr<Pool> Pool::connect_lazy(const PoolSettings& settings, std::string_view url, ConnectHook on_connect) {
  return std::shared_ptr<Pool>(new Pool(settings, parse_database_url(url), true, std::move(on_connect)));
}

void Pool::add_connect_hook(ConnectHook hook) {
  bool has_open;
  {
    std::lock_guard lk(m_);
    hooks_.push_back(hook);
    has_open = idle_ != nullptr || checked_out_;
  }
  // Apply to the connection that is already open, through an ordinary acquisition.
  if (has_open) {
    auto lease = acquire();
    hook(*lease);
  }
}

std::size_t Pool::waiting() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

std::unique_ptr<Connection> Pool::open_connection() {
  auto conn = std::make_unique<Connection>(options_);
  std::vector<ConnectHook> hooks;
  {
    std::lock_guard lk(m_);
    hooks = hooks_;
  }
  if (on_connect_) on_connect_(*conn);
  for (auto& h : hooks) h(*conn);
  return conn;
}

std::chrono::steady_clock::time_point Pool::stale_at(const Connection& conn) const {
  return std::min(conn.created_at + settings_.max_lifetime, conn.idle_since + settings_.idle_timeout);
}

bool Pool::retire_if_stale(std::chrono::steady_clock::time_point now) {
  if (!idle_) return false;
  if (now >= stale_at(*idle_)) {
    idle_.reset();
    return true;
  }
  return false;
}

void Pool::retire_moved(std::unique_ptr<Connection> conn) {
  std::string text = fmt::format("The database file {} was moved, deleted or replaced while open; opening it again",
                                 options_.filename);
  TLOG_ERROR(log::kMain, "{}", text);
  send_telemetry_message(TelemetryLevel::Error, text);
  // What is still in the write-ahead log goes into the file this connection has open, and the
  // log at the path is left empty: a file now at the path must not take it up as its own.
  try {
    conn->execute("PRAGMA wal_checkpoint(TRUNCATE);");
  } catch (const DbError& e) {
    TLOG_WARN(log::kMain, "Could not finish the moved database file's log: {}", e.what());
  }
  // Closed before the next connection opens, for the same reason.
  conn.reset();
}

void Pool::hand_on_locked() {
  if (waiters_.empty()) {
    checked_out_ = false;
    return;
  }
  // The slot stays taken; it passes straight to the first in line. Notified under the lock:
  // once granted, the waiter may return and its Waiter end at any moment after the unlock.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->cv.notify_one();
}

Lease Pool::acquire() {
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + settings_.acquire_timeout;
  std::unique_ptr<Connection> conn;
  {
    std::unique_lock lk(m_);
    if (checked_out_ || !waiters_.empty()) {
      Waiter self;
      waiters_.push_back(&self);
      if (!self.cv.wait_until(lk, deadline, [&] { return self.granted; })) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
        throw DbError("pool timed out while waiting for an open connection");
      }
    } else {
      checked_out_ = true;
    }
    retire_if_stale(std::chrono::steady_clock::now());
    conn = std::move(idle_);
  }
  try {
    if (conn && settings_.test_before_acquire) {
      try {
        conn->cached("SELECT 1").step();
      } catch (const DbError&) {
        conn.reset();
      }
    }
    if (conn && conn->file_has_moved()) retire_moved(std::move(conn));
    if (!conn) conn = open_connection();
  } catch (...) {
    {
      std::lock_guard lk(m_);
      hand_on_locked();
    }
    throw;
  }
  auto waited = std::chrono::steady_clock::now() - start;
  if (waited > settings_.slow_acquire_threshold) {
    TLOG_WARN(kPoolTarget, "slow acquire: the connection took {} ms to acquire",
              std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  return Lease(this, std::move(conn));
}

void Pool::execute(std::string_view sql) {
  auto lease = acquire();
  lease->execute(sql);
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (conn && conn->in_transaction()) {
    try {
      conn->execute("ROLLBACK;");
    } catch (const DbError&) {
      conn.reset();  // a connection that cannot leave its transaction is not handed out again
    }
  }
  if (conn) conn->idle_since = std::chrono::steady_clock::now();
  bool wake_maintenance = false;
  {
    std::lock_guard lk(m_);
    idle_ = std::move(conn);
    hand_on_locked();
    // The maintenance thread is woken only when this idle connection goes stale before it
    // would look again anyway.
    if (!checked_out_ && idle_) wake_maintenance = stale_at(*idle_) < maintenance_wake_;
  }
  if (wake_maintenance) maintenance_cv_.notify_one();
}

void Pool::maintenance_loop() {
  std::unique_lock lk(m_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    if (!checked_out_) retire_if_stale(now);
    maintenance_wake_ = now + std::chrono::seconds(60);
    if (idle_) maintenance_wake_ = std::min(maintenance_wake_, stale_at(*idle_));
    maintenance_cv_.wait_until(lk, maintenance_wake_);
  }
}

}  // namespace tarnu::core::db
