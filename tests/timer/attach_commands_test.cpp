// Attaching a timer task to a given id and detaching it, and the commands through the table.
#include <future>
#include <thread>

#include "app/command_registry.hpp"
#include "common/uuid.hpp"
#include "core/dispatch.hpp"
#include "timer/timer_commands.hpp"
#include "timer/timer_fixture.hpp"
#include "timer/timer_task.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AttachCommands : public TimerFixture {
 public:
  // Attaches with the command's line on standard output kept out of the test output.
  std::string attach(const std::string& id) {
    ::testing::internal::CaptureStdout();
    std::string out;
    try {
      out = timer::trigger_screen_shot_capture(timer_state, app.handle(), id);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    ::testing::internal::GetCapturedStdout();
    return out;
  }
};

TEST_F(AttachCommands, AcceptsEveryUuidFormAndAnswersCanonicalText) {
  const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  for (const std::string form : {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                                 "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3f2504e04f8941d39a0c0305e82c3301"}) {
    SCOPED_TRACE(form);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(timer::trigger_screen_shot_capture(timer_state, app.handle(), form), canonical);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "timer id " + canonical);
    EXPECT_TRUE(wait_until([&] { return logs.count("Timer task started for session " + canonical + "."); }));
  }
  // Each attach closed the previous task's channel; those tasks ended as on a disconnect.
  // The disconnect line comes before the task stores Stopped, emits and returns, so the wait
  // is for the tasks to have ended, not for the line.
  EXPECT_TRUE(wait_until([&] { return app.handle()->tasks().live() == 1u; }));
  EXPECT_EQ(logs.count("Timer command channel disconnected. Stopping task."), 3u);
  // The attach itself changed no status and emitted nothing; the ended tasks emitted Stopped.
  EXPECT_EQ(status_events(), (std::vector<json>{"Stopped", "Stopped", "Stopped"}));
}

TEST_F(AttachCommands, RefusesABadIdAndKeepsTheCurrentTask) {
  attach("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  std::string error;
  try {
    attach("not-a-uuid");
  } catch (const core::CommandError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Invalid timer ID format: " + common::uuid_error("not-a-uuid"));
  EXPECT_EQ(error.rfind("Invalid timer ID format: ", 0), 0u);
  EXPECT_GT(error.size(), std::string("Invalid timer ID format: ").size());
  EXPECT_EQ(logs.count("Manual screenshot capture command started"), 2u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(logs.has("Timer command channel disconnected. Stopping task."));
  EXPECT_EQ(app.handle()->tasks().live(), 1u);
}

// Attaching to a running timer ends its task as on a closed channel; the session stays open.
TEST_F(AttachCommands, AttachingEndsTheRunningTimersTask) {
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  auto session = timer::get_current_session_id(*timer_state);
  attach("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Stopped"}));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  EXPECT_FALSE(timer_state->activity_enabled);
  EXPECT_FALSE(timer_state->running);
  EXPECT_EQ(timer::get_current_session_id(*timer_state), session);
  EXPECT_FALSE(session_rows().at(0).end_time);
  EXPECT_TRUE(logs.has("Timer command channel disconnected. Stopping task."));

  // With the status Stopped the ordinary commands refuse; the detach ends the attached task.
  EXPECT_THROW(timer::pause_timer(*timer_state, app.handle()), core::CommandError);
  EXPECT_THROW(timer::resume_timer(*timer_state, app.handle()), core::CommandError);
  EXPECT_THROW(timer::stop_timer(*timer_state, pool, app.handle(), clock.fn()), core::CommandError);
  timer::stop_screen_shot_capture(*timer_state, app.handle());
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(logs.has("Timer task received STOP command."));
  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Stopped", "Stopped"}));
}

TEST_F(AttachCommands, DetachTwiceSendsStopThenForcesStopped) {
  attach("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  timer::stop_screen_shot_capture(*timer_state, app.handle());
  EXPECT_FALSE(has_sender());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status_events(), std::vector<json>{"Stopped"});  // from the task

  timer::stop_screen_shot_capture(*timer_state, app.handle());  // already Stopped: still forced and emitted
  EXPECT_EQ(status_events(), (std::vector<json>{"Stopped", "Stopped"}));
  EXPECT_TRUE(logs.has("Command channel not found while stopping. Forcing status update."));

  // A stored sender whose task is gone: forced as well.
  auto [tx, rx] = timer::make_timer_channel();
  rx.close();
  timer_state->session.lock()->commands = tx;
  timer_state->session.lock()->status = timer::TimerStatus::Running;
  timer::stop_screen_shot_capture(*timer_state, app.handle());
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  EXPECT_FALSE(has_sender());
  EXPECT_EQ(status_events().size(), 3u);
  EXPECT_TRUE(logs.has("Failed to send stop command or channel closed. Forcing status update."));
}

// The detach of a running timer leaves the session and the close guard's flag to stop_timer.
TEST_F(AttachCommands, DetachLeavesTheSessionToStopTimer) {
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  timer_state->activity.key_presses = 4;
  timer::stop_screen_shot_capture(*timer_state, app.handle());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  EXPECT_TRUE(timer::get_current_session_id(*timer_state));
  EXPECT_FALSE(session_rows().at(0).end_time);
  EXPECT_EQ(timer_state->activity.key_presses, 4u);
}

// The commands answer through the command table as the page calls them.
TEST_F(AttachCommands, CommandsAnswerThroughTheTable) {
  core::CommandTable table = app::build_command_table({timer_state});
  struct Answer {
    bool ok;
    json value;
  };
  auto call = [&](const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto result = answer->get_future();
    core::CommandContext ctx{state, app.handle(), {}};
    EXPECT_TRUE(table.dispatch(name, std::move(args), std::move(ctx), [answer](bool ok, json value) {
      answer->set_value({ok, std::move(value)});
    }));
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready) << name;
    return result.get();
  };
  for (const char* name :
       {"start_timer", "pause_timer", "resume_timer", "stop_timer", "get_timer_status", "get_elapsed_time",
        "get_current_session_id", "trigger_screen_shot_capture", "stop_screen_shot_capture", "get_activity_data"})
    EXPECT_TRUE(table.contains(name)) << name;

  EXPECT_EQ(call("get_current_session_id").value, nullptr);
  auto started = call("start_timer");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.value, nullptr);
  EXPECT_EQ(call("get_timer_status").value, "Running");
  EXPECT_TRUE(call("get_current_session_id").value.is_string());
  EXPECT_EQ(call("get_elapsed_time").value, 0);
  auto refused = call("start_timer");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Timer is already running or paused.");
  timer_state->activity.mouse_scrolls = 9;
  auto activity = call("get_activity_data");
  EXPECT_EQ(activity.value.dump(), R"({"key_presses":0,"mouse_clicks":0,"mouse_scrolls":9})");
  EXPECT_EQ(call("get_activity_data").value, activity.value);  // reading resets nothing
  EXPECT_EQ(call("stop_timer").value, nullptr);
  auto missing = call("trigger_screen_shot_capture");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `timerId` for command `trigger_screen_shot_capture`: command "
            "trigger_screen_shot_capture missing required key timerId");
  ::testing::internal::CaptureStdout();
  auto attached = call("trigger_screen_shot_capture", {{"timerId", "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(attached.value, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(call("stop_screen_shot_capture").value, nullptr);
}

}  // namespace
}  // namespace tarnu::testing
