#pragma once
// The background task behind a running timer: it turns each command of its channel into a
// status change, the matching flag changes and a `timer_status_update` event.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/channel.hpp"
#include "common/fair_mutex.hpp"
#include "core/app_handle.hpp"
#include "core/app_state.hpp"

namespace tarnu {

inline constexpr const char* kTimerStatusEvent = "timer_status_update";

// A fresh timer command channel. It is unbounded: a command holding the status lock must
// never wait for room while the task waits for that same lock to apply the command before.
// A send therefore fails only once the task has ended and dropped its receiver.
std::pair<Sender<TimerCommand>, Receiver<TimerCommand>> make_timer_channel();

// Emits `timer_status_update` with the status text. Returns the error text when the event
// could not be queued.
std::optional<std::string> emit_timer_status(platform::AppHandle& app, TimerStatus status);

// Runs until `Stop` arrives or every sender is gone; blocks the calling thread meanwhile.
void run_timer_task(std::shared_ptr<platform::AppHandle> app, std::string session_id,
                    std::shared_ptr<Mutex<TimerStatus>> timer_status, std::shared_ptr<std::atomic<bool>> timer_running,
                    std::shared_ptr<std::atomic<bool>> activity_enabled, Receiver<TimerCommand> commands);

// Starts run_timer_task on the application's task runner without waiting for it.
void spawn_timer_task(const std::shared_ptr<platform::AppHandle>& app, std::string session_id, const AppState& state,
                      Receiver<TimerCommand> commands);

}  // namespace tarnu
