/*
 * Registers commands that always reject the call with a reason: every granted command whose name
 * starts with plugin:menu| or plugin:tray|, plus two fixed window queries. Each handler throws its
 * captured text as a CommandError, so the page sees why instead of an unknown-command error.
 */
#include "platform/plugins/refused.hpp"

#include <fmt/format.h>

namespace tarnu::platform {

using ordered_json = nlohmann::ordered_json;

namespace {

void refuse(core::CommandTable& t, const std::string& cmd, std::string text) {
  t.add(cmd, core::Mode::Sync, [text = std::move(text)](const core::Args&, core::CommandContext&) -> ordered_json {
    throw core::CommandError(text);
  });
}

}  // namespace

void register_refused_commands(core::CommandTable& t, const Capability* capability) {
  if (capability) {
    // Whatever the grant names of them: the window has no menu and the program no tray icon.
    for (const auto& cmd : capability->commands()) {
      // rfind with position 0 tests for a prefix.
      if (cmd.rfind("plugin:menu|", 0) == 0)
        refuse(t, cmd, fmt::format("{} is not built: the program has no menu of its own", cmd));
      else if (cmd.rfind("plugin:tray|", 0) == 0)
        refuse(t, cmd, fmt::format("{} is not built: the program has no tray icon", cmd));
    }
  }
  refuse(t, "plugin:window|activity_name",
         "plugin:window|activity_name is not supported on this platform: a window here belongs to no activity, "
         "which phone platforms have");
  refuse(t, "plugin:window|scene_identifier",
         "plugin:window|scene_identifier is not supported on this platform: a window here belongs to no scene, "
         "which phone platforms have");
}

}  // namespace tarnu::platform
