#pragma once
// Defined in test builds only (TARNU_TEST_BUILD in build_config.hpp).
#include <memory>

#include "core/dispatch.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::app {

// The test-only commands the end-to-end harness and the benchmark call (test builds).
// `timer`: the state whose close-guard flag __test_set_timer_running sets.
void register_test_commands(core::CommandTable& table, std::shared_ptr<timer::TimerState> timer);

}  // namespace tarnu::app
