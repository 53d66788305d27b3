#pragma once
// The work timer's commands: start, pause, resume and stop a work session, read its status,
// elapsed time and session id, attach a timer task to a given id and detach it again, and
// report the input activity counts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/time_text.hpp"
#include "core/app_handle.hpp"
#include "core/db_pool.hpp"
#include "core/dispatch.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::timer {

using json = nlohmann::json;

// Where the timer reads "now": session start and end times and the elapsed time.
using TimerClock = std::function<common::UtcTime()>;

// Every command below raises CommandError with its refusal text. Each takes the timer's lock
// once and keeps it to its end. `db`: where the work sessions are kept.
void start_timer(const std::shared_ptr<TimerState>& timer, const std::shared_ptr<core::db::Pool>& db,
                 const std::shared_ptr<core::AppHandle>& app, const TimerClock& now);
// Takes up a timer that exists beyond this program's life (the backend's, or one kept in the
// offline queue) as a start would, already `wanted` (Running or Paused): a session, the flags,
// input counting and a task. When a timer is tracked already nothing new is made: a timer that
// is asked for running while paused (or the reverse) is resumed (or paused) through its task.
// True when a session was opened.
bool restore_timer(const std::shared_ptr<TimerState>& timer, const std::shared_ptr<core::db::Pool>& db,
                   const std::shared_ptr<core::AppHandle>& app, TimerStatus wanted, const TimerClock& now);
void pause_timer(TimerState& timer, const std::shared_ptr<core::AppHandle>& app);
void resume_timer(TimerState& timer, const std::shared_ptr<core::AppHandle>& app);
// Closes the session with its end and counts, clears it and the flags, and hands the task its
// Stop, all in one hold of the lock; the task then sets the status Stopped.
void stop_timer(TimerState& timer, const std::shared_ptr<core::db::Pool>& db,
                const std::shared_ptr<core::AppHandle>& app, const TimerClock& now);
TimerStatus get_timer_status(TimerState& timer);
// Whole seconds since the session start (paused time included), never negative; 0 when stopped.
std::uint64_t get_elapsed_time(TimerState& timer, const TimerClock& now);
std::optional<std::string> get_current_session_id(TimerState& timer);

// Attaches a new timer task for `timer_id` (any accepted UUID form); returns the id in
// canonical form.
std::string trigger_screen_shot_capture(const std::shared_ptr<TimerState>& timer,
                                        const std::shared_ptr<core::AppHandle>& app, const std::string& timer_id);
// Detaches the current timer task (or forces Stopped when there is none).
void stop_screen_shot_capture(TimerState& timer, const std::shared_ptr<core::AppHandle>& app);

// A snapshot of the three input counters.
struct ActivityCounts {
  std::uint64_t key_presses = 0;
  std::uint64_t mouse_clicks = 0;
  std::uint64_t mouse_scrolls = 0;
};
// {"key_presses", "mouse_clicks", "mouse_scrolls"}, in this order.
json to_json(const ActivityCounts& counts);

// Reads the counters (one load each, in field order); resets nothing.
ActivityCounts get_activity_data(const TimerState& timer);

// Registers the commands above under their names, working on `timer`; `now` is the clock they use.
void register_timer_commands(core::CommandTable& table, std::shared_ptr<TimerState> timer,
                             TimerClock now = &common::utc_now);

}  // namespace tarnu::timer
