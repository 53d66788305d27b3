#pragma once
// The program's own commands: those about the program as a whole rather than one subsystem.
#include "core/dispatch.hpp"

namespace tarnu::app {

// force_exit_app: replies, then ends the program with exit code 0.
void register_app_commands(core::CommandTable& table);

}  // namespace tarnu::app
