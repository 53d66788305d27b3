#include "timer/timer_state.hpp"

namespace tarnu::timer {

// Stopped falls through to the return after the switch, which also covers any value outside the
// enumerators.
std::string_view status_text(TimerStatus s) {
  switch (s) {
    case TimerStatus::Running: return "Running";
    case TimerStatus::Paused: return "Paused";
    case TimerStatus::Stopped: break;
  }
  return "Stopped";
}

}  // namespace tarnu::timer
