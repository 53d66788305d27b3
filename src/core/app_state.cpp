#include "core/app_state.hpp"

namespace tarnu::core {

namespace {
std::string_view text_of(int s) {
  switch (s) {
    case 1: return "Running";
    case 2: return "Paused";
    default: return "Stopped";
  }
}
}  // namespace

std::string_view status_text(TimerStatus s) { return text_of(static_cast<int>(s)); }
std::string_view status_text(CaptureStatus s) { return text_of(static_cast<int>(s)); }

AppState AppState::create(std::shared_ptr<db::Pool> db) {
  AppState s;
  s.db = std::move(db);
  s.timer_status = std::make_shared<common::Mutex<TimerStatus>>(TimerStatus::Stopped);
  s.timer_command_tx = std::make_shared<common::Mutex<std::optional<common::Sender<TimerCommand>>>>();
  s.current_session_id = std::make_shared<common::Mutex<std::optional<std::string>>>();
  s.session_start = std::make_shared<common::Mutex<std::optional<common::UtcTime>>>();
  s.activity_counters = std::make_shared<ActivityCounters>();
  s.activity_enabled = std::make_shared<std::atomic<bool>>(false);
  s.timer_running = std::make_shared<std::atomic<bool>>(false);
  s.capture_state = std::make_shared<common::Mutex<CaptureState>>();
  s.capture_command_tx = std::make_shared<common::Mutex<std::optional<common::Sender<CaptureCommand>>>>();
  return s;
}

}  // namespace tarnu::core
