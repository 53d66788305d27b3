#pragma once
// The work timer's state. What a command changes as one step, the status, the channel to the
// timer task and the open work session, sits under one lock; beside it, the flags and the
// input counters that other threads read for every event or close request, as atomics.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/fair_mutex.hpp"
#include "common/time_text.hpp"

namespace tarnu::timer {

enum class TimerStatus { Stopped = 0, Running = 1, Paused = 2 };
enum class TimerCommand { Pause = 0, Resume = 1, Stop = 2 };

// "Stopped", "Running", "Paused": the status as the page reads it and as its event carries it.
std::string_view status_text(TimerStatus s);

struct ActivityCounters {
  std::atomic<std::uint64_t> key_presses{0};
  std::atomic<std::uint64_t> mouse_clicks{0};
  std::atomic<std::uint64_t> mouse_scrolls{0};
};

// What the timer's lock guards. A command holds the lock from its check to its end, so a start
// or a stop is seen whole or not at all: a reader finds the status, the channel and the session
// as they were before it or as it left them.
struct TimerSession {
  TimerStatus status = TimerStatus::Stopped;
  // The sender of the timer task's channel; empty once a stop has taken it.
  std::optional<common::Sender<TimerCommand>> commands;
  // The open work session's id and start, set by a start and cleared by a stop.
  std::optional<std::string> id;
  std::optional<common::UtcTime> start;
};

struct TimerState {
  common::Mutex<TimerSession> session;
  // Set while a timer session runs: the window's close guard reads it.
  std::atomic<bool> running{false};
  // While set, the input listener counts; it reads this for every input event.
  std::atomic<bool> activity_enabled{false};
  ActivityCounters activity;
};

}  // namespace tarnu::timer
