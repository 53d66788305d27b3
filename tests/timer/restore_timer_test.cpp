// Taking up a timer that outlived the program (the backend's or the offline queue's) after a
// restart: as a start would, already running or paused, and only once however often it is applied.
#include <future>

#include "app/command_registry.hpp"
#include "core/dispatch.hpp"
#include "timer/timer_commands.hpp"
#include "timer/timer_fixture.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class RestoreTimer : public TimerFixture {
 public:
  bool restore(timer::TimerStatus wanted) {
    return timer::restore_timer(timer_state, pool, app.handle(), wanted, clock.fn());
  }
};

struct Case {
  timer::TimerStatus wanted;
  const char* event;
  bool counting;
};

TEST_F(RestoreTimer, TakesUpARunningOrPausedTimerOnceAsAStartWould) {
  for (const Case c :
       {Case{timer::TimerStatus::Running, "Running", true}, Case{timer::TimerStatus::Paused, "Paused", false}}) {
    SCOPED_TRACE(c.event);
    app.clear_events();
    const std::size_t rows_before = session_rows().size();
    timer_state->activity.key_presses = 5;  // left from an earlier session
    ASSERT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);

    EXPECT_TRUE(restore(c.wanted));
    EXPECT_EQ(timer::get_timer_status(*timer_state), c.wanted);
    EXPECT_TRUE(timer_state->running);  // what the close guard reads
    EXPECT_EQ(timer_state->activity_enabled, c.counting);
    EXPECT_EQ(timer_state->activity.key_presses, 0u);
    EXPECT_TRUE(has_sender());
    auto id = timer::get_current_session_id(*timer_state);
    ASSERT_TRUE(id);
    ASSERT_TRUE(wait_until([&] { return logs.has("Timer task started for session " + *id + "."); }));

    // Every sync run applies the same timer again: nothing new, nothing restarted.
    for (int again = 0; again < 3; ++again) EXPECT_FALSE(restore(c.wanted));
    EXPECT_EQ(timer::get_current_session_id(*timer_state), id);
    EXPECT_EQ(session_rows().size(), rows_before + 1);
    EXPECT_EQ(session_rows().back().id, *id);
    EXPECT_EQ(app.handle()->tasks().live(), 1u);

    // The ordinary commands act on it; a restored paused timer can be resumed.
    if (c.wanted == timer::TimerStatus::Paused) {
      timer::resume_timer(*timer_state, app.handle());
      ASSERT_TRUE(wait_events(2));
      EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Running);
      EXPECT_TRUE(timer_state->activity_enabled);
    } else {
      timer::pause_timer(*timer_state, app.handle());
      ASSERT_TRUE(wait_events(2));
      EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Paused);
    }
    clock.advance(90s);
    timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
    ASSERT_TRUE(wait_idle());
    EXPECT_FALSE(timer_state->running);
    EXPECT_EQ(status_events().front(), c.event);
    EXPECT_EQ(status_events().back(), "Stopped");
    auto row = session_rows().back();
    EXPECT_EQ(row.id, *id);
    EXPECT_TRUE(row.end_time);
  }
}

// A timer tracked already follows the backend's state through its task, in the same session.
TEST_F(RestoreTimer, FollowsAPauseOrResumeMadeElsewhereInTheSameSession) {
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  auto id = timer::get_current_session_id(*timer_state);
  ASSERT_TRUE(wait_events(1));

  EXPECT_FALSE(restore(timer::TimerStatus::Paused));
  EXPECT_FALSE(timer_state->activity_enabled);
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Paused);

  EXPECT_FALSE(restore(timer::TimerStatus::Running));
  EXPECT_TRUE(timer_state->activity_enabled);
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Running);

  EXPECT_EQ(timer::get_current_session_id(*timer_state), id);
  EXPECT_EQ(session_rows().size(), 1u);
  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Paused", "Running"}));
}

// The page pauses natively and then applies the backend's paused timer at once, before the task
// has changed the status: that is the pause already asked for, not one more.
TEST_F(RestoreTimer, APauseAskedForButNotYetAppliedIsNotSentAgain) {
  ASSERT_TRUE(restore(timer::TimerStatus::Running));
  ASSERT_TRUE(wait_events(1));
  // Hold the task just after it took the Pause off the channel, before it stores the status.
  std::promise<void> task_holding, task_go;
  auto go = task_go.get_future().share();
  logs.on_first("Timer task received PAUSE command.", [&task_holding, go] {
    task_holding.set_value();
    go.wait();
  });
  timer::pause_timer(*timer_state, app.handle());
  ASSERT_EQ(task_holding.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Running);
  EXPECT_FALSE(restore(timer::TimerStatus::Paused));
  task_go.set_value();
  ASSERT_TRUE(wait_events(2));
  EXPECT_FALSE(restore(timer::TimerStatus::Paused));
  timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Paused", "Stopped"}));
  EXPECT_EQ(logs.count("Timer task received PAUSE command."), 1u);
}

TEST_F(RestoreTimer, AnswersThroughTheTableAndRefusesOtherStatuses) {
  core::CommandTable table = app::build_command_table({timer_state});
  auto call = [&](json args) {
    auto answer = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto result = answer->get_future();
    core::CommandContext ctx{state, app.handle(), {}};
    EXPECT_TRUE(table.dispatch("restore_timer", std::move(args), std::move(ctx), [answer](bool ok, json value) {
      answer->set_value({ok, std::move(value)});
    }));
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  };
  struct Refusal {
    json args;
    const char* error;
  };
  for (
      const auto& r : {
          Refusal{json::object(),
                  "invalid args `status` for command `restore_timer`: command restore_timer missing "
                  "required key status"},
          Refusal{
              {{"status", "Stopped"}},
              "invalid args `status` for command `restore_timer`: expected \"Running\" or \"Paused\", got \"Stopped\""},
          Refusal{
              {{"status", "running"}},
              "invalid args `status` for command `restore_timer`: expected \"Running\" or \"Paused\", got \"running\""},
      }) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(call(r.args), std::make_pair(false, json(r.error)));
  }
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  EXPECT_TRUE(session_rows().empty());

  EXPECT_EQ(call({{"status", "Paused"}}), std::make_pair(true, json(true)));
  EXPECT_EQ(call({{"status", "Paused"}}), std::make_pair(true, json(false)));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Paused);
  EXPECT_EQ(session_rows().size(), 1u);
}

}  // namespace
}  // namespace tarnu::testing
