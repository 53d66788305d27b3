#include "app/command_registry.hpp"

#include "app/app_commands.hpp"
#include "app/test_commands.hpp"
#include "backend/backend_commands.hpp"
#include "build_config.hpp"
#include "capture/capture_commands.hpp"
#include "core/telemetry.hpp"
#include "platform/notify/notifications.hpp"
#include "platform/x11/x11_screen.hpp"
#include "records/records_commands.hpp"
#include "timer/offline_mirror.hpp"
#include "timer/timer_commands.hpp"

namespace tarnu::app {

core::CommandTable build_command_table(const SubsystemState& subsystems, const CommandTableOptions& options) {
  core::CommandTable table;
  register_app_commands(table, subsystems.timer);
  timer::register_mirror_commands(table);
  timer::register_timer_commands(table, subsystems.timer);
  core::register_telemetry_commands(table);
  platform::register_notification_commands(table);
  records::register_records_commands(table);
  backend::register_backend_commands(table);
  capture::register_capture_commands(table, subsystems.capture, subsystems.timer, platform::x11::open_x11_screen,
                                     options.capture_floor_secs.value_or(capture::kDefaultCaptureIntervalSecs));
#if TARNU_TEST_BUILD
  if (options.test_commands) register_test_commands(table, subsystems.timer);
#endif
  return table;
}

platform::notification_plugin::ShowNotice plugin_notices() {
  return [](const platform::notification_plugin::DesktopNotice& notice) {
    return platform::show_notification_request({notice.title, notice.body, "info", std::nullopt});
  };
}

}  // namespace tarnu::app
