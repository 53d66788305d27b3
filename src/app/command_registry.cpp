#include "backend/backend_commands.hpp"
#include "shell/dispatch.hpp"
#include "timer/offline_mirror.hpp"
#include "timer/timer_commands.hpp"
#include "shell/notifications.hpp"
#include "shell/telemetry.hpp"

#include "records/records_commands.hpp"

#include "capture/capture_commands.hpp"

namespace tarnu {

CommandTable build_command_table() {
  CommandTable table;
  register_shell_commands(table);
  register_mirror_commands(table);
  register_timer_commands(table);
  register_telemetry_commands(table);
  register_notification_commands(table);
  register_records_commands(table);
  register_backend_commands(table);
  register_capture_commands(table);
  return table;
}

}  // namespace tarnu
