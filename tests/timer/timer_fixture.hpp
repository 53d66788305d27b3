#pragma once
// Shared pieces of the timer suites: a recording logger with line hooks, a settable clock,
// and a fixture with a real database file, the timer's state and a recording app handle.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/database_schema.hpp"
#include "core/app_state.hpp"
#include "core/db_pool.hpp"
#include "core/db_settings.hpp"
#include "core/logging.hpp"
#include "core/schema.hpp"
#include "support/test_support.hpp"
#include "timer/timer_commands.hpp"

namespace tarnu::testing {

// Records every log line; a hook runs (once, outside the recorder's lock, on the logging
// thread) when a line containing its text is written, so a test can hold a thread at a
// known point of its work.
class LogRecorder {
 public:
  LogRecorder() {
    core::log::install({std::make_shared<core::log::CallbackSink>(
        [this](const std::string& line, core::log::Level) { on_line(line); })});
  }
  ~LogRecorder() { core::log::uninstall(); }

  void on_first(std::string text, std::function<void()> fn) {
    std::lock_guard lk(m_);
    hooks_.push_back({std::move(text), std::move(fn), false});
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Lines that end with `text` (the message part of a formatted line).
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines())
      if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++n;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  // Index of the first line containing `text`, or -1.
  long index_of(const std::string& text) const {
    auto ls = lines();
    for (std::size_t i = 0; i < ls.size(); ++i)
      if (ls[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

 private:
  struct Hook {
    std::string text;
    std::function<void()> fn;
    bool fired;
  };
  void on_line(const std::string& line) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(m_);
      lines_.push_back(line);
      for (auto& h : hooks_) {
        if (!h.fired && line.find(h.text) != std::string::npos) {
          h.fired = true;
          run.push_back(h.fn);
        }
      }
    }
    for (auto& fn : run) fn();
  }
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<Hook> hooks_;
};

class FakeClock {
 public:
  explicit FakeClock(common::UtcTime t) : ns_(t.time_since_epoch().count()) {}
  common::UtcTime now() const { return common::UtcTime(std::chrono::nanoseconds(ns_.load())); }
  void set(common::UtcTime t) { ns_.store(t.time_since_epoch().count()); }
  template <class D>
  void advance(D d) {
    ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  timer::TimerClock fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_;
};

inline common::UtcTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  using namespace std::chrono;
  return common::UtcTime(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) +
                         seconds(s) + nanoseconds(ns));
}

struct SessionRow {
  std::string id;
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<std::int64_t> key_press_count;
  std::optional<std::int64_t> mouse_click_count;
  bool synced;
};

class TimerFixture : public ::testing::Test {
 public:
  TimerFixture() : clock(utc(2026, 3, 1, 9, 0, 0, 250'000'000)) {}

  void SetUp() override {
    pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir / "tarnu.db").string() + "?mode=rwc");
    state = core::AppState::create(pool);
  }

  // Drops the stored sender so any live timer task ends, and waits for every task, so no
  // task outlives the recording app handle.
  void TearDown() override {
    timer_state->session.lock()->commands.reset();
    EXPECT_TRUE(app.handle()->tasks().wait_idle(std::chrono::seconds(10)));
  }

  bool wait_idle() { return app.handle()->tasks().wait_idle(std::chrono::seconds(10)); }

  std::vector<nlohmann::json> status_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app.events()) {
      EXPECT_EQ(e.event, "timer_status_update");
      out.push_back(e.payload);
    }
    return out;
  }
  bool wait_events(std::size_t n) {
    return wait_until([&] { return app.events().size() >= n; });
  }

  std::vector<SessionRow> session_rows() {
    auto conn = pool->acquire();
    auto st = conn->prepare(
        "SELECT id, start_time, end_time, key_press_count, mouse_click_count, synced FROM sessions ORDER BY "
        "start_time");
    std::vector<SessionRow> rows;
    while (st.step()) {
      rows.push_back({st.column_text(0), st.column_text(1), st.column_opt_text(2), st.column_opt_int64(3),
                      st.column_opt_int64(4), st.column_int64(5) != 0});
    }
    return rows;
  }

  bool has_sender() { return timer_state->session.lock()->commands.has_value(); }

  TempDir dir;
  LogRecorder logs;
  RecordingApp app;
  FakeClock clock;
  std::shared_ptr<core::db::Pool> pool;
  core::AppState state;  // what the commands are handed through the table
  std::shared_ptr<timer::TimerState> timer_state = std::make_shared<timer::TimerState>();
};

}  // namespace tarnu::testing
