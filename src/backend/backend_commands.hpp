#pragma once
// The backend client's commands: native sign-in, single screenshot upload, last screenshot,
// the connectivity probe and the store.json token commands.
#include "backend/backend_settings.hpp"
#include "core/dispatch.hpp"

namespace tarnu::backend {

// Registers them against the build's endpoints.
void register_backend_commands(core::CommandTable& table);
// The same against `settings` (tests point them at a local server).
void register_backend_commands(core::CommandTable& table, BackendSettings settings);

}  // namespace tarnu::backend
