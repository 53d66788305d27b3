// The program's own commands, called through the program's whole command table.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_commands.hpp"
#include "app/command_registry.hpp"
#include "support/test_support.hpp"
#include "timer/timer_fixture.hpp"

namespace tarnu::app {
namespace {

TEST(AppCommands, ForceExitRepliesFirstThenExitsWithZero) {
  testing::RecordingApp app;
  core::AppState state = core::AppState::create(nullptr);
  core::CommandTable real = build_command_table({});
  ASSERT_TRUE(real.contains("force_exit_app"));
  std::vector<std::string> order;
  app.handle()->set_exit([&](int code) { order.push_back("exit " + std::to_string(code)); });
  auto handle = app.handle();
  ASSERT_TRUE(real.dispatch("force_exit_app", {{"appHandle", "ignored"}}, core::CommandContext{state, handle, {}},
                            [&](bool ok, nlohmann::json v) {
                              // A host delivers replies through the main queue as well.
                              handle->main_queue().post(
                                  [&, ok, v] { order.push_back(ok && v.is_null() ? "reply null" : "bad"); });
                            }));
  EXPECT_EQ(order, (std::vector<std::string>{"reply null", "exit 0"}));
}

// A quit ends the work session at the quit, with what the input counters hold, whatever the
// page stopped before it: the next start would otherwise close it at its last mark, its time and
// counts lost. A session already ended keeps the end its stop wrote.
class ForceExitSession : public testing::TimerFixture {
 protected:
  // Dispatches force_exit_app through a table whose clock is the fixture's; the exit code.
  int force_exit() {
    core::CommandTable table;
    register_app_commands(table, timer_state, clock.fn());
    auto handle = app.handle();
    int code = -1;
    handle->set_exit([&](int c) { code = c; });
    EXPECT_TRUE(table.dispatch("force_exit_app", nlohmann::json::object(), core::CommandContext{state, handle, {}},
                               [](bool ok, const nlohmann::json&) { EXPECT_TRUE(ok); }));
    return code;
  }
};

TEST_F(ForceExitSession, EndsTheOpenSessionAtTheQuitWithItsCounts) {
  struct Case {
    const char* what;
    bool pause;
    bool stop_first;
    const char* end_time;
    std::int64_t keys, clicks;
  };
  // Started at 09:00:00.250; the quit comes 34 s later, a stop (when there is one) 10 s before it.
  for (const Case& c : {Case{"running", false, false, "2026-03-01T09:00:34.250+00:00", 41, 17},
                        Case{"paused", true, false, "2026-03-01T09:00:34.250+00:00", 41, 17},
                        Case{"stopped before the quit", false, true, "2026-03-01T09:00:24.250+00:00", 40, 16}}) {
    SCOPED_TRACE(c.what);
    clock.set(testing::utc(2026, 3, 1, 9, 0, 0, 250'000'000));
    pool->execute("DELETE FROM sessions");
    timer::start_timer(timer_state, pool, app.handle(), clock.fn());
    auto& counters = timer_state->activity;
    counters.key_presses = 40;
    counters.mouse_clicks = 16;
    clock.advance(std::chrono::seconds(24));
    if (c.pause) timer::pause_timer(*timer_state, app.handle());
    if (c.stop_first) timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
    // Input until the quit; what a stopped timer no longer counts is not its session's.
    if (!c.stop_first) {
      counters.key_presses = 41;
      counters.mouse_clicks = 17;
    }
    clock.advance(std::chrono::seconds(10));

    EXPECT_EQ(force_exit(), 0);
    auto rows = session_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].end_time, std::optional<std::string>(c.end_time));
    EXPECT_EQ(rows[0].key_press_count, std::optional<std::int64_t>(c.keys));
    EXPECT_EQ(rows[0].mouse_click_count, std::optional<std::int64_t>(c.clicks));
    EXPECT_FALSE(timer_state->activity_enabled);
    EXPECT_FALSE(timer_state->running);
    EXPECT_FALSE(timer::get_current_session_id(*timer_state));
    // The timer task has ended: the next case starts from a stopped timer.
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  }
}

}  // namespace
}  // namespace tarnu::app
