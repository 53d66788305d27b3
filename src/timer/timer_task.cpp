#include "timer/timer_task.hpp"

#include <exception>

#include "core/logging.hpp"
#include "core/telemetry.hpp"
#include "records/session_rows.hpp"

namespace tarnu::timer {

std::pair<common::Sender<core::TimerCommand>, common::Receiver<core::TimerCommand>> make_timer_channel() {
  return common::make_channel<core::TimerCommand>(std::nullopt);
}

bool mark_session_alive(core::db::Pool& db, const std::string& session_id, common::UtcTime at) {
  try {
    records::mark_session_alive_row(db, session_id, common::format_utc(at));
    return true;
  } catch (const std::exception& e) {
    TLOG_WARN(core::log::kMain, "Could not mark session {} as running: {}", session_id, e.what());
    return false;
  }
}

std::optional<std::string> emit_timer_status(core::AppHandle& app, core::TimerStatus status) {
  try {
    app.emit(kTimerStatusEvent, std::string(core::status_text(status)));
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
  core::TimerStatus status;
  bool ends;
};

Step step_for(std::optional<core::TimerCommand> received) {
  if (!received) {
    return {"Timer task stopping due to channel disconnect", "Timer command channel disconnected. Stopping task.",
            "Failed to emit timer disconnect status: {}", core::TimerStatus::Stopped, true};
  }
  switch (*received) {
    case core::TimerCommand::Pause:
      return {"Timer paused via command", "Timer task received PAUSE command.", "Failed to emit timer pause status: {}",
              core::TimerStatus::Paused, false};
    case core::TimerCommand::Resume:
      return {"Timer resumed via command", "Timer task received RESUME command.",
              "Failed to emit timer resume status: {}", core::TimerStatus::Running, false};
    case core::TimerCommand::Stop: break;
  }
  return {"Timer task stopping due to Stop command", "Timer task received STOP command.",
          "Failed to emit timer stop status: {}", core::TimerStatus::Stopped, true};
}

}  // namespace

void run_timer_task(std::shared_ptr<core::AppHandle> app, std::string session_id,
                    std::shared_ptr<common::Mutex<core::TimerStatus>> timer_status,
                    std::shared_ptr<std::atomic<bool>> timer_running,
                    std::shared_ptr<std::atomic<bool>> activity_enabled, common::Receiver<core::TimerCommand> commands,
                    std::optional<SessionMark> mark) {
  TLOG_INFO(core::log::kMain, "Timer task started for session {}.", session_id);
  using Steady = std::chrono::steady_clock;
  auto next_mark = Steady::now();
  if (mark) {
    mark_session_alive(*mark->db, session_id, mark->now());
    next_mark += mark->every;
  }
  for (;;) {
    // recv reports the end only once no sender is left and nothing is queued, so a Stop
    // sent just before the last sender went away is still seen as a Stop.
    std::optional<core::TimerCommand> received;
    if (mark) {
      auto [got, command] = commands.recv_until(next_mark);
      if (got == common::RecvStatus::Timeout) {
        mark_session_alive(*mark->db, session_id, mark->now());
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
      auto status = timer_status->lock();
      *status = step.status;
    }
    if (step.ends) {
      timer_running->store(false);
      activity_enabled->store(false);
    }
    if (auto err = emit_timer_status(*app, step.status)) {
      TLOG_ERROR(core::log::kMain, fmt::runtime(step.emit_error), *err);
    }
    if (step.ends) break;
  }
  TLOG_INFO(core::log::kMain, "Timer task finished.");
}

void spawn_timer_task(const std::shared_ptr<core::AppHandle>& app, std::string session_id, const core::AppState& state,
                      common::Receiver<core::TimerCommand> commands, std::optional<SessionMark> mark) {
  // std::function needs a copyable callable; the receiver travels in a shared box.
  auto rx = std::make_shared<common::Receiver<core::TimerCommand>>(std::move(commands));
  app->tasks().spawn([app, session_id = std::move(session_id), status = state.timer_status,
                      running = state.timer_running, enabled = state.activity_enabled, rx,
                      mark = std::move(mark)]() mutable {
    run_timer_task(std::move(app), std::move(session_id), std::move(status), std::move(running), std::move(enabled),
                   std::move(*rx), std::move(mark));
  });
}

}  // namespace tarnu::timer
