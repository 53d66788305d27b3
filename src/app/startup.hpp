#pragma once
// The start-up steps before the host takes over: the .env file, the database URL, the
// database, the application state and the input thread.
#include <string>

#include "app/command_registry.hpp"
#include "core/app_state.hpp"
#include "core/db_settings.hpp"

namespace tarnu::app {

// DATABASE_URL (the environment's, else the .env file's) verbatim when set (even empty) to valid
// UTF-8; otherwise "sqlite:<data>/com.tarnu.app/tarnu.db?mode=rwc", creating the folder (failures
// ignored; the database set-up then falls back).
std::string resolve_database_url();

core::db::PoolSettings default_pool_settings();

// What the start-up made: the state every command is handed, and the subsystems' own.
struct StartedCore {
  core::AppState state;
  SubsystemState subsystems;
};

// Loads the .env file, resolves the database URL, sets up the database, creates the
// application state and starts the input-monitor thread, in that order. Throws
// db::FatalStartupError (or std::system_error when the input thread cannot start); the caller
// ends the process with 101. `env_file_note`, when given, receives the line to log once the log
// exists when the .env file found was skipped (empty otherwise).
StartedCore start_core(std::string* env_file_note = nullptr);

}  // namespace tarnu::app
