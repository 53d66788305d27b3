#include "timer/activity_monitor.hpp"

#include "core/logging.hpp"

namespace tarnu::timer {

InputCallback count_input_event(std::shared_ptr<TimerState> timer) {
  return [timer = std::move(timer)](InputKind kind) noexcept {
    if (!timer->activity_enabled.load()) return;
    auto& counters = timer->activity;
    switch (kind) {
      case InputKind::KeyPress: counters.key_presses.fetch_add(1); break;
      case InputKind::ButtonPress: counters.mouse_clicks.fetch_add(1); break;
      case InputKind::Wheel: counters.mouse_scrolls.fetch_add(1); break;
      default: break;
    }
  };
}

void monitor_activity(const InputSource& source, std::shared_ptr<TimerState> timer) {
  TLOG_INFO(core::log::kActivity, "Activity monitor started");
  if (auto error = source(count_input_event(std::move(timer)))) {
    TLOG_ERROR(core::log::kActivity, "Activity monitor listener error: {}", *error);
  }
}

}  // namespace tarnu::timer
