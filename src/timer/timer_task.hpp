#pragma once
// The background task behind a running timer: it turns each command of its channel into a
// status change, the matching flag changes and a `timer_status_update` event.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/channel.hpp"
#include "core/app_handle.hpp"
#include "core/db_pool.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::timer {

inline constexpr const char* kTimerStatusEvent = "timer_status_update";

// A fresh timer command channel. It is unbounded: a command holding the status lock must
// never wait for room while the task waits for that same lock to apply the command before.
// A send therefore fails only once the task has ended and dropped its receiver.
std::pair<common::Sender<TimerCommand>, common::Receiver<TimerCommand>> make_timer_channel();

// Emits `timer_status_update` with the status text. Returns the error text when the event
// could not be queued.
std::optional<std::string> emit_timer_status(core::AppHandle& app, TimerStatus status);

// How often a session's task marks it as running.
inline constexpr std::chrono::milliseconds kSessionMarkInterval = std::chrono::minutes(1);

// The mark a task keeps on its session row (sessions.last_alive_at): written when the task
// begins and then once per `every` while it lives, running or paused, so that a run killed with
// the session open can be closed at the last moment it is known to have run rather than at its
// last screenshot. A write that fails is logged; the timer goes on.
struct SessionMark {
  std::shared_ptr<core::db::Pool> db;
  std::function<common::UtcTime()> now;
  std::chrono::milliseconds every = kSessionMarkInterval;
};

// Writes the mark of the open session `session_id` at `at`; false when it could not be written.
bool mark_session_alive(core::db::Pool& db, const std::string& session_id, common::UtcTime at);

// Starts the task on the application's task runner without waiting for it. It runs until `Stop`
// arrives or every sender is gone, applying each command to the timer's status under its lock.
// `mark`: the task keeps the session row's mark (a task attached to a timer id has no session row).
void spawn_timer_task(const std::shared_ptr<core::AppHandle>& app, std::string session_id,
                      std::shared_ptr<TimerState> timer, common::Receiver<TimerCommand> commands,
                      std::optional<SessionMark> mark = std::nullopt);

}  // namespace tarnu::timer
