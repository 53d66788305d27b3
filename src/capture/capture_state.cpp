#include "capture/capture_state.hpp"

namespace tarnu::capture {

std::string_view status_text(CaptureStatus s) {
  switch (s) {
    case CaptureStatus::Running: return "Running";
    case CaptureStatus::Paused: return "Paused";
    case CaptureStatus::Stopped: break;
  }
  return "Stopped";
}

void supersede_capture(CaptureControl& control) {
  auto state = control.lock();
  ++state->generation;
  state->status = CaptureStatus::Stopped;
}

}  // namespace tarnu::capture
