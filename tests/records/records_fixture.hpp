#pragma once
// A real database file with the program's schema, the application's screenshots folder in a
// temp data folder, and the records commands reached through the command table.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/database_schema.hpp"
#include "core/app_state.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "core/schema.hpp"
#include "records/records_commands.hpp"
#include "records/retry.hpp"
#include "records/screenshot_files.hpp"
#include "support/test_support.hpp"
#include "timer/timer_commands.hpp"

namespace tarnu::testing {

struct CallResult {
  bool ok = false;
  nlohmann::ordered_json value;
};

// A fixed "now" for the back-off test, so boundaries are exact.
inline common::UtcTime fixed_now() {
  static const common::UtcTime t = *common::parse_rfc3339("2026-03-01T12:00:00+00:00");
  return t;
}

class RecordsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The back-off test's clock starts at the real time (the commands stamp failures with
    // it) and is moved forward by the tests.
    now = std::chrono::floor<std::chrono::seconds>(common::utc_now());
    pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir.path() / "tarnu.db").string() + "?mode=rwc");
    records::register_records_sql_functions(*pool, [this] { return now; });
    shots = records::screenshots_dir(*app.handle());
    std::filesystem::create_directories(shots);
    // Rows name their timer through a foreign key; the empty id stands for the rows that
    // carry an empty timer id.
    exec("INSERT INTO timers (id) VALUES ('timer-1'), ('timer-2'), ('tm'), ('')");
    records_table = std::make_unique<core::CommandTable>();
    records::register_records_commands(*records_table);
    // The claim of unowned screenshots is the timers' owner's command.
    timer::register_timer_commands(*records_table, std::make_shared<timer::TimerState>());
  }

  CallResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    std::promise<CallResult> done;
    auto fut = done.get_future();
    core::CommandContext ctx{core::AppState::create(pool), app.handle(), {}};
    bool found = records_table->dispatch(name, std::move(args), ctx, [&done](bool ok, nlohmann::ordered_json v) {
      done.set_value({ok, std::move(v)});
    });
    EXPECT_TRUE(found) << name;
    if (!found) return {};
    return fut.get();
  }
  // The error text of a call that must fail.
  std::string error_of(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " replied " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }

  void exec(const std::string& sql) { pool->execute(sql); }
  // One value of a query as text ("NULL" for NULL).
  std::string scalar(const std::string& sql) {
    auto lease = pool->acquire();
    auto stmt = lease->prepare(sql);
    if (!stmt.step()) return "<no row>";
    return stmt.is_null(0) ? "NULL" : stmt.column_text(0);
  }

  std::filesystem::path write_file(const std::string& name, const std::string& content) {
    auto p = shots / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // A queued capture row as the capture task writes it.
  void insert_capture(const std::string& id, const std::string& capture_time, const std::string& file_path,
                      const std::string& timer_id_sql = "'timer-1'", const std::string& retry_count_sql = "0",
                      const std::string& last_retry_at_sql = "NULL") {
    exec(
        "INSERT INTO screenshots (id, capture_time, file_path, monitor_count, open_windows, timer_id, key_presses, "
        "mouse_clicks, mouse_scrolls, synced, capture_group_id, monitor_index, monitor_name, retry_count, "
        "last_retry_at) VALUES ('" +
        id + "', '" + capture_time + "', '" + file_path + "', 1, '[\"Editor\"]', " + timer_id_sql +
        ", 3, 2, 1, FALSE, 'group-1', 0, 'HDMI-1', " + retry_count_sql + ", " + last_retry_at_sql + ")");
  }

  std::string ago(int seconds) const { return common::format_utc(now - std::chrono::seconds(seconds)); }

  TempDir dir;
  RecordingApp app;
  std::shared_ptr<core::db::Pool> pool;
  std::filesystem::path shots;
  std::unique_ptr<core::CommandTable> records_table;
  common::UtcTime now;
};

}  // namespace tarnu::testing
