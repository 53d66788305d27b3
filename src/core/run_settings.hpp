#pragma once
// The settings the program reads at run time, by name: DATABASE_URL, MIN_INTERVAL_SECS,
// MAX_INTERVAL_SECS and USE_WEBP_SCREENSHOTS. Each comes from the process environment when it
// is set there, else from the .env file read at start. The file's values are kept here and
// never put into the environment: what the environment holds is inherited by every process the
// program starts (the web engine's, the opener), and a .env may name anything.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnu::core {

// Whether `name` is one of the settings above.
bool is_run_setting(std::string_view name);

// The value of the setting `name`: the environment's when the variable is set (empty
// included), else the .env file's, else nullopt. Read afresh at each call.
std::optional<std::string> run_setting(std::string_view name);

// Replaces the values taken from the .env file; names that are no setting are dropped.
void set_env_file_settings(std::map<std::string, std::string> values);

}  // namespace tarnu::core
