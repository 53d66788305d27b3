#pragma once
// A real database file set up as the program sets it up, the mirror's commands routed
// through a real command table, and helpers to look at the tables from outside the pool.
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "app/command_registry.hpp"
#include "app/database_schema.hpp"
#include "core/app_state.hpp"
#include "core/dispatch.hpp"
#include "core/schema.hpp"
#include "support/test_support.hpp"
#include "timer/offline_mirror.hpp"

namespace tarnu::testing {

struct CallResult {
  bool ok;
  nlohmann::json value;
};

// A second, plain SQLite connection on the same file: what it sees is what was committed.
class PlainConnection {
 public:
  explicit PlainConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open the database a second time");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~PlainConnection() { sqlite3_close_v2(db_); }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  // Every row of a query, columns joined by '|', NULL shown as "<null>".
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "<null>";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::optional<std::string> value(const std::string& sql) const {
    auto r = rows(sql);
    if (r.empty()) return std::nullopt;
    return r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

class MirrorDb {
 public:
  explicit MirrorDb(core::db::PoolSettings settings = {}) {
    path_ = (dir_ / "tarnu.db").string();
    pool_ = app::setup_database(settings, "sqlite://" + path_ + "?mode=rwc");
    table_ = app::build_command_table({});
  }

  core::db::Pool& pool() { return *pool_; }
  std::shared_ptr<core::db::Pool> shared_pool() { return pool_; }
  const std::string& path() const { return path_; }
  PlainConnection plain() const { return PlainConnection(path_); }

  void exec(const std::string& sql) { pool_->execute(sql); }

  // Routes one call as the page would make it and waits for the reply.
  CallResult call(const std::string& name, nlohmann::json args) {
    auto done = std::make_shared<std::promise<CallResult>>();
    core::CommandContext ctx{core::AppState::create(pool_), app_.handle(), {}};
    bool routed = table_.dispatch(name, std::move(args), std::move(ctx), [done](bool ok, nlohmann::json v) {
      done->set_value({ok, std::move(v)});
    });
    if (!routed) return {false, core::command_not_found_text(name)};
    return done->get_future().get();
  }

  std::vector<std::string> timers() const {
    return plain().rows(
        "SELECT id, \"userId\", \"memberId\", \"organizationId\", \"startTime\", \"endTime\", \"totalSeconds\", "
        "\"status\", \"note\", \"taskId\", \"updatedAt\" FROM timers ORDER BY id");
  }
  std::vector<std::string> screenshots() const {
    return plain().rows("SELECT id, timer_id, retry_count, last_retry_at, synced FROM screenshots ORDER BY id");
  }

 private:
  TempDir dir_;
  std::string path_;
  std::shared_ptr<core::db::Pool> pool_;
  RecordingApp app_;
  core::CommandTable table_;
};

}  // namespace tarnu::testing
