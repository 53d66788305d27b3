#pragma once
// The one list of the program's commands: every subsystem's registration, wired to what only
// the program itself decides (the X11 screen the capture grabs, the test-only extras).
#include <cstdint>
#include <optional>

#include "core/dispatch.hpp"
#include "platform/plugins/notification.hpp"

namespace tarnu::app {

struct CommandTableOptions {
  // Test builds only: the commands the end-to-end harness and the benchmark call.
  bool test_commands = false;
  // Test builds only: the shortest wait between capture cycles, when a test asks for less
  // than the usual floor.
  std::optional<std::uint64_t> capture_floor_secs;
};

// Every command of the program, from each subsystem's registration function.
core::CommandTable build_command_table(const CommandTableOptions& options = {});

// How the page's notification plugin shows a notice: as the program's own desktop
// notifications are shown (title as summary, body as the literal message, no image).
platform::notification_plugin::ShowNotice plugin_notices();

}  // namespace tarnu::app
