/*
 * Implements the timer commands around one shared TimerState, whose session lock guards the
 * status, session id, start time and command sender. A start or restore opens a session: it zeroes
 * the counters, sets the flags, writes a session row and spawns a task that listens on a fresh
 * channel. Pause, resume and stop only send that task a command and leave the status change to it.
 * When the channel is missing or a send fails, the command sets Stopped itself and emits the
 * event. register_timer_commands exposes each command through closures that hold the timer and the
 * clock.
 */
#include "timer/timer_commands.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include "common/uuid.hpp"
#include "core/db_settings.hpp"
#include "core/logging.hpp"
#include "core/telemetry.hpp"
#include "records/session_rows.hpp"
#include "timer/timer_rows.hpp"
#include "timer/timer_task.hpp"

namespace tarnu::timer {

using json = nlohmann::json;

namespace {

// Every timer breadcrumb goes under the "timer" category at Info level; `data` stays JSON null
// unless the caller passes fields.
void timer_breadcrumb(std::string_view message, nlohmann::json data = nullptr) {
  core::add_telemetry_breadcrumb("timer", core::TelemetryLevel::Info, message, std::move(data));
}

// The low 32 bits of a counter read as a signed 32-bit number: what the session row stores.
std::int32_t stored_count(std::uint64_t counter) {
  // Wraps rather than saturates: a counter of 4294967297 (2^32 + 1) is stored as 1, and 3000000000
  // is stored as -1294967296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter));
}

// Pause and resume differ only in these texts, the command and the flag value.
struct SendKind {
  const char* command;
  // The only status the command accepts; any other status gets the `refusal` text.
  TimerStatus required;
  const char* refusal;
  const char* first_line;
  TimerCommand message;
  // Written to `activity_enabled` only after the send succeeded, so input counting follows the
  // request at once while the status waits for the task.
  bool enabled_after;
  const char* breadcrumb;
  // This text and `emit_failure` are runtime format strings with one `{}`, filled with the send
  // error or the emit error.
  const char* send_failure;
  const char* no_channel_line;
  const char* emit_failure;
};

constexpr SendKind kPause{"pause_timer",
                          TimerStatus::Running,
                          "Timer is not running.",
                          "Pausing timer...",
                          TimerCommand::Pause,
                          false,
                          "Pause command sent to timer task",
                          "Failed to send pause command: {}",
                          "Command channel not found while pausing. Forcing status update.",
                          "Failed to emit timer pause fallback status: {}"};

constexpr SendKind kResume{"resume_timer",
                           TimerStatus::Paused,
                           "Timer is not paused.",
                           "Resuming timer...",
                           TimerCommand::Resume,
                           true,
                           "Resume command sent to timer task",
                           "Failed to send resume command: {}",
                           "Command channel not found while resuming. Forcing status update.",
                           "Failed to emit timer resume fallback status: {}"};

// Keeps the session lock for the whole call, so the status check and the send cannot interleave
// with another command. On success the status is left unchanged, because the task applies it. With
// no channel, the timer is reset to Stopped and the caller still receives an error.
void send_to_task(TimerState& timer, const std::shared_ptr<core::AppHandle>& app, const SendKind& kind) {
  core::add_command_breadcrumb(kind.command);
  auto session = timer.session.lock();
  if (session->status != kind.required) throw core::CommandError(kind.refusal);
  TLOG_INFO(core::log::kMain, "{}", kind.first_line);
  if (session->commands) {
    // The channel is unbounded, so this returns at once even while the task waits for the
    // lock we hold; it fails only when the task is gone.
    common::SendError err = session->commands->send(kind.message);
    if (err != common::SendError::None)
      throw core::CommandError(fmt::format(fmt::runtime(kind.send_failure), common::send_error_text(err)));
    timer.activity_enabled.store(kind.enabled_after);
    timer_breadcrumb(kind.breadcrumb);
    return;
  }
  TLOG_INFO(core::log::kMain, "{}", kind.no_channel_line);
  // No task remains to report, so the status, both flags and the Stopped event are set here before
  // the error is thrown.
  session->status = TimerStatus::Stopped;
  timer.activity_enabled.store(false);
  timer.running.store(false);
  if (auto e = emit_timer_status(*app, TimerStatus::Stopped))
    TLOG_ERROR(core::log::kMain, fmt::runtime(kind.emit_failure), *e);
  throw core::CommandError("Timer command channel not found, task may have stopped.");
}

}  // namespace

namespace {

// Opens a session and a task for it with the timer's lock held and the status Stopped: the
// counters start from 0, the flags and the status follow `initial`, a session row is written
// and the task spawned; the status event is left to the caller.
void open_session(const std::shared_ptr<TimerState>& timer, const std::shared_ptr<core::db::Pool>& db,
                  const std::shared_ptr<core::AppHandle>& app, const TimerClock& now, TimerSession& session,
                  TimerStatus initial) {
  // The counters are zeroed before the task is spawned, so the new session never sees counts left
  // over from the previous one.
  auto& counters = timer->activity;
  counters.key_presses.store(0);
  counters.mouse_clicks.store(0);
  counters.mouse_scrolls.store(0);
  // A session restored as Paused has `running` set but does not count input until a resume.
  timer->activity_enabled.store(initial == TimerStatus::Running);
  session.status = initial;
  timer->running.store(true);

  std::string session_id = common::new_uuid_v4();
  common::UtcTime start = now();
  session.id = session_id;
  session.start = start;

  // A failed row insert is only logged: the timer still runs with its id in memory.
  try {
    records::begin_session_row(*db, session_id, common::format_utc(start));
  } catch (const std::exception& e) {
    TLOG_WARN(core::log::kMain, "Local DB session insert failed (non-fatal): {}", e.what());
  }
  TLOG_INFO(core::log::kMain, "Started session with ID: {}", session_id);
  timer_breadcrumb(fmt::format("Timer started. Session ID: {}", session_id));

  // Each session gets its own channel; the receiver goes to the task and the sender stays in the
  // session.
  auto [tx, rx] = make_timer_channel();
  session.commands = std::move(tx);  // a replaced sender goes here, closing its task's channel
  std::optional<SessionMark> mark;
  // The task gets a SessionMark only when there is a database pointer.
  if (db) mark = SessionMark{db, now};
  spawn_timer_task(app, session_id, timer, std::move(rx), std::move(mark));
}

}  // namespace

// Only a Stopped timer can be started. A failed status event is logged, while the session and task
// stay open.
void start_timer(const std::shared_ptr<TimerState>& timer, const std::shared_ptr<core::db::Pool>& db,
                 const std::shared_ptr<core::AppHandle>& app, const TimerClock& now) {
  core::add_command_breadcrumb("start_timer");
  auto session = timer->session.lock();
  if (session->status != TimerStatus::Stopped) throw core::CommandError("Timer is already running or paused.");
  TLOG_INFO(core::log::kMain, "Starting timer...");
  open_session(timer, db, app, now, *session, TimerStatus::Running);
  if (auto e = emit_timer_status(*app, TimerStatus::Running))
    TLOG_ERROR(core::log::kMain, "Failed to emit timer start status: {}", *e);
}

bool restore_timer(const std::shared_ptr<TimerState>& timer, const std::shared_ptr<core::db::Pool>& db,
                   const std::shared_ptr<core::AppHandle>& app, TimerStatus wanted, const TimerClock& now) {
  core::add_command_breadcrumb("restore_timer");
  // Rejected before the lock is taken, since a Stopped wish has nothing to restore.
  if (wanted == TimerStatus::Stopped) throw core::CommandError("A restored timer is running or paused.");
  auto session = timer->session.lock();
  if (session->status == TimerStatus::Stopped) {
    TLOG_INFO(core::log::kMain, "Restoring a {} timer...", status_text(wanted));
    open_session(timer, db, app, now, *session, wanted);
    if (auto e = emit_timer_status(*app, wanted))
      TLOG_ERROR(core::log::kMain, "Failed to emit timer restore status: {}", *e);
    return true;
  }
  // A timer is tracked already: the same timer applied again changes nothing. The last pause or
  // resume asked for shows in `activity_enabled` at once, while the status follows only when the
  // task has applied it, so that flag is what is compared.
  const bool counting = timer->activity_enabled.load();
  // Example: the timer is paused (flag false) and Paused is wanted, so false == false and the call
  // returns with nothing sent.
  if (counting == (wanted == TimerStatus::Running)) return false;
  if (!session->commands) {
    // Its task is ending (a stop is on its way); the next sync run finds the timer Stopped.
    TLOG_INFO(core::log::kMain, "Timer task is ending; the restored timer is taken up at the next sync.");
    return false;
  }
  TLOG_INFO(core::log::kMain, "Restored timer is {}: following it.", status_text(wanted));
  const bool run = wanted == TimerStatus::Running;
  // The flag changes only after a successful send; if the send fails, the timer is left as it was
  // for the next sync.
  if (session->commands->send(run ? TimerCommand::Resume : TimerCommand::Pause) != common::SendError::None) {
    TLOG_INFO(core::log::kMain, "Timer task is gone; the restored timer is taken up at the next sync.");
    return false;
  }
  timer->activity_enabled.store(run);
  // The timer was only switched through its existing task, not given a new session, so the result
  // is false.
  return false;
}

void pause_timer(TimerState& timer, const std::shared_ptr<core::AppHandle>& app) { send_to_task(timer, app, kPause); }

void resume_timer(TimerState& timer, const std::shared_ptr<core::AppHandle>& app) { send_to_task(timer, app, kResume); }

void stop_timer(TimerState& timer, const std::shared_ptr<core::db::Pool>& db,
                const std::shared_ptr<core::AppHandle>& app, const TimerClock& now) {
  core::add_command_breadcrumb("stop_timer");
  auto session = timer.session.lock();
  if (session->status == TimerStatus::Stopped) {
    // A flag left set by a detach that forced Stopped is cleared here, so the window can close.
    timer.running.store(false);
    throw core::CommandError("Timer is already stopped.");
  }
  timer_breadcrumb("Attempting to stop timer");
  TLOG_INFO(core::log::kMain, "Stopping timer...");
  timer.activity_enabled.store(false);
  timer.running.store(false);
  TLOG_INFO(core::log::kMain, "Activity listening deactivated.");

  // Only keys and clicks are saved, each cut to 32 bits; scrolls are not written.
  std::int32_t keys = stored_count(timer.activity.key_presses.load());
  std::int32_t clicks = stored_count(timer.activity.mouse_clicks.load());
  TLOG_INFO(core::log::kMain, "Final counts - Keys: {}, Clicks: {}", keys, clicks);

  if (session->id) {
    common::UtcTime end = now();
    // As with the insert, a failed update is only logged and the stop goes on.
    try {
      records::end_session_row(*db, *session->id, common::format_utc(end), keys, clicks);
    } catch (const std::exception& e) {
      TLOG_WARN(core::log::kMain, "Local DB session update failed (non-fatal): {}", e.what());
    }
    timer_breadcrumb(fmt::format("Timer stopped. Session ID: {} updated in DB.", *session->id),
                     {{"session_id", *session->id}, {"final_key_presses", keys}, {"final_mouse_clicks", clicks}});
    TLOG_INFO(core::log::kMain, "Ended session with ID: {} and saved activity counts.", *session->id);
  } else {
    TLOG_ERROR(core::log::kMain,
               "Warning: Could not find current session ID when stopping timer to save activity counts.");
  }
  // Until the task sets Stopped, the status still reads Running or Paused with no start, so
  // get_elapsed_time logs a warning and returns 0.
  session->id.reset();
  session->start.reset();

  // Moving out of an optional leaves it engaged with a moved-from sender, so the reset that
  // follows is needed for `commands` to read as absent.
  std::optional<common::Sender<TimerCommand>> tx = std::move(session->commands);
  session->commands.reset();
  if (tx) {
    // A failed send means no task will report Stopped, so it is forced here.
    if (tx->send(TimerCommand::Stop) != common::SendError::None) {
      TLOG_ERROR(core::log::kMain, "Failed to send stop command or channel closed. Forcing status update.");
      session->status = TimerStatus::Stopped;
      if (auto e = emit_timer_status(*app, TimerStatus::Stopped))
        TLOG_ERROR(core::log::kMain, "Failed to emit timer stop fallback status: {}", *e);
    }
    tx.reset();  // the last sender: the task sees its channel close after the Stop
  } else {
    // No task exists to report Stopped, so it is forced here, as in send_to_task.
    TLOG_INFO(core::log::kMain, "Command channel not found while stopping. Forcing status update.");
    session->status = TimerStatus::Stopped;
    if (auto e = emit_timer_status(*app, TimerStatus::Stopped))
      TLOG_ERROR(core::log::kMain, "Failed to emit timer stop forced status: {}", *e);
  }
}

TimerStatus get_timer_status(TimerState& timer) {
  core::add_command_breadcrumb("get_timer_status");
  return timer.session.lock()->status;
}

// The status and start are copied under the lock, and the lock is released before the clock is
// called.
std::uint64_t get_elapsed_time(TimerState& timer, const TimerClock& now) {
  core::add_command_breadcrumb("get_elapsed_time");
  TimerStatus status;
  std::optional<common::UtcTime> start;
  {
    auto session = timer.session.lock();
    status = session->status;
    start = session->start;
  }
  if (status == TimerStatus::Stopped) return 0;
  if (!start) {
    TLOG_INFO(core::log::kMain, "Warning: Timer is running/paused but session start time is missing.");
    return 0;
  }
  // duration_cast drops the fraction toward zero; a clock set back gives 0, not a wrap.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - *start).count();
  // Example: a start of 10:00:00 and a now of 10:01:30.7 give 90; a now earlier than the start
  // gives a negative count, which returns 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<std::string> get_current_session_id(TimerState& timer) { return timer.session.lock()->id; }

std::string trigger_screen_shot_capture(const std::shared_ptr<TimerState>& timer,
                                        const std::shared_ptr<core::AppHandle>& app, const std::string& timer_id) {
  TLOG_INFO(core::log::kMain, "Manual screenshot capture command started");
  // The id is parsed into canonical form; an unparsable id is refused with the reason uuid_error
  // gives.
  std::optional<std::string> id = common::parse_uuid(timer_id);
  if (!id) throw core::CommandError("Invalid timer ID format: " + common::uuid_error(timer_id));
  auto [tx, rx] = make_timer_channel();
  // The canonical id is written to stdout and flushed at once.
  std::fputs(("timer id " + *id).c_str(), stdout);
  std::fflush(stdout);
  // The sender is set without a status check. Unlike open_session, this writes no session row,
  // resets no counters and changes no status, and the task gets no SessionMark.
  timer->session.lock()->commands = std::move(tx);
  spawn_timer_task(app, *id, timer, std::move(rx));
  return *id;
}

// Does the same channel teardown as the end of stop_timer, but leaves the session id, start, flags
// and row alone, and ignores emit failures.
void stop_screen_shot_capture(TimerState& timer, const std::shared_ptr<core::AppHandle>& app) {
  auto session = timer.session.lock();
  std::optional<common::Sender<TimerCommand>> tx = std::move(session->commands);
  session->commands.reset();
  if (!tx) {
    TLOG_INFO(core::log::kMain, "Command channel not found while stopping. Forcing status update.");
    session->status = TimerStatus::Stopped;
    (void)emit_timer_status(*app, TimerStatus::Stopped);
    return;
  }
  if (tx->send(TimerCommand::Stop) != common::SendError::None) {
    TLOG_ERROR(core::log::kMain, "Failed to send stop command or channel closed. Forcing status update.");
    session->status = TimerStatus::Stopped;
    (void)emit_timer_status(*app, TimerStatus::Stopped);
  }
  tx.reset();
}

json to_json(const ActivityCounts& counts) {
  // A plain object writes its keys sorted, which is exactly the order they travel in.
  return json{{"key_presses", counts.key_presses},
              {"mouse_clicks", counts.mouse_clicks},
              {"mouse_scrolls", counts.mouse_scrolls}};
}

// Each counter is loaded on its own, so input that arrives between the loads can make the three
// values come from slightly different moments.
ActivityCounts get_activity_data(const TimerState& timer) {
  core::add_command_breadcrumb("get_activity_data");
  const auto& c = timer.activity;
  ActivityCounts counts;
  counts.key_presses = c.key_presses.load();
  counts.mouse_clicks = c.mouse_clicks.load();
  counts.mouse_scrolls = c.mouse_scrolls.load();
  return counts;
}

// Each closure holds its own copy of the shared_ptr, keeping the timer alive as long as the table
// holds the command. Commands with no result return JSON null.
void register_timer_commands(core::CommandTable& table, std::shared_ptr<TimerState> timer, TimerClock now) {
  table.add("start_timer", core::Mode::Async, [timer, now](const core::Args&, core::CommandContext& ctx) -> json {
    start_timer(timer, ctx.state.db, ctx.app, now);
    return nullptr;
  });
  table.add("restore_timer", core::Mode::Async,
            [timer, now](const core::Args& args, core::CommandContext& ctx) -> json {
              // The text must equal a status name exactly; anything else, "Stopped" included, is
              // refused with the invalid-arguments text.
              std::string wanted = args.text("status");
              if (wanted == status_text(TimerStatus::Running))
                return restore_timer(timer, ctx.state.db, ctx.app, TimerStatus::Running, now);
              if (wanted == status_text(TimerStatus::Paused))
                return restore_timer(timer, ctx.state.db, ctx.app, TimerStatus::Paused, now);
              throw core::CommandError(core::invalid_args_text(
                  "status", args.command(), "expected \"Running\" or \"Paused\", got \"" + wanted + "\""));
            });
  table.add("pause_timer", core::Mode::Async, [timer](const core::Args&, core::CommandContext& ctx) -> json {
    pause_timer(*timer, ctx.app);
    return nullptr;
  });
  table.add("resume_timer", core::Mode::Async, [timer](const core::Args&, core::CommandContext& ctx) -> json {
    resume_timer(*timer, ctx.app);
    return nullptr;
  });
  table.add("stop_timer", core::Mode::Async, [timer, now](const core::Args&, core::CommandContext& ctx) -> json {
    stop_timer(*timer, ctx.state.db, ctx.app, now);
    return nullptr;
  });
  table.add("get_timer_status", core::Mode::Async, [timer](const core::Args&, core::CommandContext&) -> json {
    // The status is sent as its text name, not its numeric value.
    return std::string(status_text(get_timer_status(*timer)));
  });
  table.add("get_elapsed_time", core::Mode::Async,
            [timer, now](const core::Args&, core::CommandContext&) -> json { return get_elapsed_time(*timer, now); });
  table.add("get_current_session_id", core::Mode::Async, [timer](const core::Args&, core::CommandContext&) -> json {
    auto id = get_current_session_id(*timer);
    // A missing session id is sent as JSON null rather than an empty string.
    return id ? json(*id) : json(nullptr);
  });
  table.add("trigger_screen_shot_capture", core::Mode::Async,
            [timer](const core::Args& args, core::CommandContext& ctx) -> json {
              return trigger_screen_shot_capture(timer, ctx.app, args.text("timerId"));
            });
  table.add("stop_screen_shot_capture", core::Mode::Async,
            [timer](const core::Args&, core::CommandContext& ctx) -> json {
              stop_screen_shot_capture(*timer, ctx.app);
              return nullptr;
            });
  // get_activity_data is the only command registered Sync; it just loads atomics and never takes
  // the session lock.
  table.add("get_activity_data", core::Mode::Sync,
            [timer](const core::Args&, core::CommandContext&) -> json { return to_json(get_activity_data(*timer)); });
  // Whose a screenshot without a user is depends on its timer's row, so the timers' owner
  // answers it (records changes only the screenshots' rows).
  table.add("claim_unowned_screenshots_cmd", core::Mode::Async,
            [](const core::Args& args, core::CommandContext& ctx) -> json {
              std::string user = args.text("userId");
              auto timers = args.opt_text_list("timerIds");
              // Only an empty id is refused; `timerIds` may be absent, which is passed on as none.
              if (user.empty()) throw core::CommandError("A user id must not be empty");
              try {
                return claim_unowned_screenshots(*ctx.state.db, user, timers);
              } catch (const core::db::DbError& e) {
                // Database errors are turned into a command error that starts with "Failed to
                // claim screenshots: ".
                throw core::CommandError(std::string("Failed to claim screenshots: ") + e.what());
              }
            });
}

}  // namespace tarnu::timer
