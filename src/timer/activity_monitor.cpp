#include "timer/activity_monitor.hpp"

#include "core/logging.hpp"

namespace tarnu::timer {

InputCallback count_input_event(std::shared_ptr<std::atomic<bool>> enabled,
                                std::shared_ptr<core::ActivityCounters> counters) {
  return [enabled = std::move(enabled), counters = std::move(counters)](InputKind kind) noexcept {
    if (!enabled->load()) return;
    switch (kind) {
      case InputKind::KeyPress: counters->key_presses.fetch_add(1); break;
      case InputKind::ButtonPress: counters->mouse_clicks.fetch_add(1); break;
      case InputKind::Wheel: counters->mouse_scrolls.fetch_add(1); break;
      default: break;
    }
  };
}

void monitor_activity(const InputSource& source, std::shared_ptr<core::ActivityCounters> counters,
                      std::shared_ptr<std::atomic<bool>> enabled) {
  TLOG_INFO(core::log::kActivity, "Activity monitor started");
  if (auto error = source(count_input_event(std::move(enabled), std::move(counters)))) {
    TLOG_ERROR(core::log::kActivity, "Activity monitor listener error: {}", *error);
  }
}

}  // namespace tarnu::timer
