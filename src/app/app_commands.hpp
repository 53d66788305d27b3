#pragma once
// The program's own commands: those about the program as a whole rather than one subsystem.
#include <memory>

#include "common/time_text.hpp"
#include "core/dispatch.hpp"
#include "timer/timer_commands.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::app {

// force_exit_app: replies, then stops `timer` when it still runs (its work session closed at
// `now` with its counts) and ends the program with exit code 0.
void register_app_commands(core::CommandTable& table, std::shared_ptr<timer::TimerState> timer,
                           timer::TimerClock now = &common::utc_now);

}  // namespace tarnu::app
