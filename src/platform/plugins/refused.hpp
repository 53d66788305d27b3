#pragma once
// Granted commands that this program does not build, each answered with a refusal that says
// why instead of as an unknown command: every granted menu and tray command (the program has
// neither), and the window queries that only phone platforms answer.
#include "core/dispatch.hpp"
#include "platform/webview/capability.hpp"

namespace tarnu::platform {

void register_refused_commands(core::CommandTable& table, const Capability* capability);

}  // namespace tarnu::platform
