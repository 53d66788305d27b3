#pragma once
// The screenshot capture's state: which task is the current one, its status and the channel to
// it, under one lock, so that a start or a stop is seen whole: whoever takes the lock next finds
// the generation, the status and the channel all as that command left them.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/channel.hpp"
#include "common/fair_mutex.hpp"

namespace tarnu::capture {

enum class CaptureStatus { Stopped = 0, Running = 1, Paused = 2 };
enum class CaptureCommand { Start = 0, Stop = 1, Pause = 2, Resume = 3 };

// "Stopped", "Running", "Paused": the status as the page reads it and as its event carries it.
std::string_view status_text(CaptureStatus s);

struct CaptureState {
  // Every start and stop makes a new generation; a task acts only while its own is current.
  std::uint64_t generation = 0;
  CaptureStatus status = CaptureStatus::Stopped;
  // The sender of the current task's channel; empty once a stop has taken it.
  std::optional<common::Sender<CaptureCommand>> commands;
};

// The state behind its lock, as the commands and the tasks share it.
using CaptureControl = common::Mutex<CaptureState>;

// Makes whatever task runs no longer the current one and the status Stopped, without a word to
// the page or the task: for the exit, where the task is simply to begin no further cycle.
void supersede_capture(CaptureControl& control);

}  // namespace tarnu::capture
