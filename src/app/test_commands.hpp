#pragma once
// Compiled into test builds only.
#include "core/dispatch.hpp"

namespace tarnu::platform {

// The test-only commands the end-to-end harness and the benchmark call (test builds).
void register_test_commands(CommandTable& table);

}  // namespace tarnu::platform
