/*
 * Runs the timer task for one session as a loop on the command channel. Each command, or the
 * channel's end, maps to a Step. Its status is written under the session lock, the running and
 * activity flags are cleared when the step ends the task, and then the status event is emitted.
 * With a SessionMark, each wait is bounded by the next mark time, so the alive mark is written at
 * the start and after each quiet interval.
 */
#include "timer/timer_task.hpp"

#include <exception>

#include "core/logging.hpp"
#include "core/telemetry.hpp"
#include "records/session_rows.hpp"

namespace tarnu::timer {

std::pair<common::Sender<TimerCommand>, common::Receiver<TimerCommand>> make_timer_channel() {
  return common::make_channel<TimerCommand>(std::nullopt);
}

// Every std::exception is caught here, so a failed write is only logged and never ends the task
// loop.
bool mark_session_alive(core::db::Pool& db, const std::string& session_id, common::UtcTime at) {
  try {
    records::mark_session_alive_row(db, session_id, common::format_utc(at));
    return true;
  } catch (const std::exception& e) {
    TLOG_WARN(core::log::kMain, "Could not mark session {} as running: {}", session_id, e.what());
    return false;
  }
}

std::optional<std::string> emit_timer_status(core::AppHandle& app, TimerStatus status) {
  try {
    app.emit(kTimerStatusEvent, std::string(status_text(status)));
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

namespace {

struct Step {
  const char* breadcrumb;
  const char* log_line;
  const char* emit_error;  // format with the emit error
  TimerStatus status;
  bool ends;
};

// An empty optional means the channel has closed. It ends the task as Stop does, but with its own
// texts. Stop breaks out of the switch to the final return, which also covers any out-of-range
// command.
Step step_for(std::optional<TimerCommand> received) {
  if (!received) {
    return {"Timer task stopping due to channel disconnect", "Timer command channel disconnected. Stopping task.",
            "Failed to emit timer disconnect status: {}", TimerStatus::Stopped, true};
  }
  switch (*received) {
    case TimerCommand::Pause:
      return {"Timer paused via command", "Timer task received PAUSE command.", "Failed to emit timer pause status: {}",
              TimerStatus::Paused, false};
    case TimerCommand::Resume:
      return {"Timer resumed via command", "Timer task received RESUME command.",
              "Failed to emit timer resume status: {}", TimerStatus::Running, false};
    case TimerCommand::Stop: break;
  }
  return {"Timer task stopping due to Stop command", "Timer task received STOP command.",
          "Failed to emit timer stop status: {}", TimerStatus::Stopped, true};
}

void run_timer_task(const std::shared_ptr<core::AppHandle>& app, const std::string& session_id, TimerState& timer,
                    common::Receiver<TimerCommand> commands, const std::optional<SessionMark>& mark) {
  TLOG_INFO(core::log::kMain, "Timer task started for session {}.", session_id);
  using Steady = std::chrono::steady_clock;
  // This value is read only when there is a mark. In that case the first mark is written now, and
  // the next one falls due one interval later.
  auto next_mark = Steady::now();
  if (mark) {
    mark_session_alive(*mark->db, session_id, mark->now());
    next_mark += mark->every;
  }
  for (;;) {
    // recv reports the end only once no sender is left and nothing is queued, so a Stop
    // sent just before the last sender went away is still seen as a Stop.
    std::optional<TimerCommand> received;
    if (mark) {
      auto [got, command] = commands.recv_until(next_mark);
      if (got == common::RecvStatus::Timeout) {
        mark_session_alive(*mark->db, session_id, mark->now());
        // The next deadline counts from after the write, so a slow write pushes later marks back
        // instead of letting them pile up.
        next_mark = Steady::now() + mark->every;
        continue;
      }
      received = command;
    } else {
      received = commands.recv();
    }
    Step step = step_for(received);
    core::add_telemetry_breadcrumb("timer", core::TelemetryLevel::Info, step.breadcrumb);
    TLOG_INFO(core::log::kMain, "{}", step.log_line);
    {
      // The lock is released at the end of this block, before the emit, so a command waiting for
      // the session is not held up by event delivery.
      auto session = timer.session.lock();
      session->status = step.status;
      if (step.ends) {
        timer.running.store(false);
        timer.activity_enabled.store(false);
      }
    }
    if (auto err = emit_timer_status(*app, step.status)) {
      // emit_error is a string from the Step table, not a literal, hence fmt::runtime instead of a
      // compile-time checked format.
      TLOG_ERROR(core::log::kMain, fmt::runtime(step.emit_error), *err);
    }
    if (step.ends) break;
  }
  TLOG_INFO(core::log::kMain, "Timer task finished.");
}

}  // namespace

void spawn_timer_task(const std::shared_ptr<core::AppHandle>& app, std::string session_id,
                      std::shared_ptr<TimerState> timer, common::Receiver<TimerCommand> commands,
                      std::optional<SessionMark> mark) {
  // std::function needs a copyable callable; the receiver travels in a shared box.
  auto rx = std::make_shared<common::Receiver<TimerCommand>>(std::move(commands));
  app->tasks().spawn(
      [app, session_id = std::move(session_id), timer = std::move(timer), rx, mark = std::move(mark)]() mutable {
        run_timer_task(app, session_id, *timer, std::move(*rx), mark);
      });
}

}  // namespace tarnu::timer
