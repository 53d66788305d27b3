#pragma once
// The one list of the program's commands: every subsystem's registration, wired to what only
// the program itself decides (the X11 screen the capture grabs, the test-only extras).
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/capture_state.hpp"
#include "core/dispatch.hpp"
#include "platform/plugins/notification.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::app {

struct CommandTableOptions {
  // Test builds only: the commands the end-to-end harness and the benchmark call.
  bool test_commands = false;
  // Test builds only: the shortest wait between capture cycles, when a test asks for less
  // than the usual floor.
  std::optional<std::uint64_t> capture_floor_secs;
};

// The subsystems' own state, made once at start and handed to their commands, their threads and
// the window's close guard (a default one starts stopped).
struct SubsystemState {
  std::shared_ptr<timer::TimerState> timer = std::make_shared<timer::TimerState>();
  std::shared_ptr<capture::CaptureControl> capture = std::make_shared<capture::CaptureControl>();
};

// Every command of the program, from each subsystem's registration function, working on
// `subsystems`.
core::CommandTable build_command_table(const SubsystemState& subsystems, const CommandTableOptions& options = {});

// How the page's notification plugin shows a notice: as the program's own desktop
// notifications are shown (title as summary, body as the literal message, no image).
platform::notification_plugin::ShowNotice plugin_notices();

}  // namespace tarnu::app
