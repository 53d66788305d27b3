#pragma once
// Defined in test builds only (TARNU_TEST_BUILD in build_config.hpp).
#include "core/dispatch.hpp"

namespace tarnu::app {

// The test-only commands the end-to-end harness and the benchmark call (test builds).
void register_test_commands(core::CommandTable& table);

}  // namespace tarnu::app
