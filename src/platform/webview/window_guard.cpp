/*
 * Three window handlers written against the WindowOps interface, so they need no real windowing
 * layer. center_main_window reports an error only when window "main" is missing; a failed or empty
 * monitor listing, or a failed centring, is logged and still counts as success.
 * guard_close_while_running refuses a close only while the timer flag is set, emitting the warning
 * event and focusing the window. on_second_instance just focuses "main" when it exists.
 */
#include "platform/webview/window_guard.hpp"

#include "core/logging.hpp"

namespace tarnu::platform {

std::optional<std::string> center_main_window(WindowOps& windows) {
  if (!windows.has_window(kMainWindowLabel)) return std::string("Failed to get main window");
  std::vector<MonitorSize> monitors;
  try {
    monitors = windows.available_monitors();
  } catch (const std::exception& e) {
    TLOG_ERROR(core::log::kMain, "Could not get available monitors: {}. Unable to verify monitors.", e.what());
    return std::nullopt;
  }
  // With no monitors the window is left where it is, without centring.
  if (monitors.empty()) {
    TLOG_ERROR(core::log::kMain, "No monitors found.");
    return std::nullopt;
  }
  TLOG_DEBUG(core::log::kMain, "Available monitors:");
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    if (m.name) TLOG_DEBUG(core::log::kMain, "  Monitor {}: Name: {}, Size: {}x{}", i, *m.name, m.width, m.height);
    else TLOG_DEBUG(core::log::kMain, "  Monitor {}: Name: <unknown>, Size: {}x{}", i, m.width, m.height);
  }
  try {
    windows.center(kMainWindowLabel);
    TLOG_DEBUG(core::log::kMain, "Window centered successfully.");
  } catch (const std::exception& e) {
    TLOG_ERROR(core::log::kMain, "Failed to center window: {}", e.what());
  }
  return std::nullopt;
}

bool guard_close_while_running(WindowOps& windows, const std::string& label, const std::atomic<bool>& timer_running,
                               core::AppHandle& app) {
  // A stopped timer lets the close go ahead, with no event and no focus.
  if (!timer_running.load()) return false;
  try {
    // Emit and focus each have their own try, so a failed emit still leads to the focus attempt,
    // and the close is refused either way.
    app.emit(kAttemptCloseEvent, nullptr);
  } catch (const std::exception& e) {
    TLOG_ERROR(core::log::kMain, "Failed to emit close warning event: {}", e.what());
  }
  try {
    windows.focus(label);
  } catch (const std::exception& e) {
    TLOG_ERROR(core::log::kMain, "Failed to focus window on close attempt: {}", e.what());
  }
  return true;
}

void on_second_instance(WindowOps& windows, const std::vector<std::string>&, const std::string&) {
  TLOG_INFO(core::log::kMain, "Another instance detected. Focusing main window.");
  // Without a main window there is nothing to focus, and nothing is logged.
  if (!windows.has_window(kMainWindowLabel)) return;
  try {
    windows.focus(kMainWindowLabel);
  } catch (const std::exception&) {
    // Nothing more to do: the running instance carries on as it was.
  }
}

}  // namespace tarnu::platform
