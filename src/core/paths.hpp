#pragma once
// Where the application keeps its files on this platform: $XDG_DATA_HOME (else
// ~/.local/share) stands in for both the roaming and the local application-data folders.
#include <filesystem>
#include <optional>

namespace tarnu::core {

inline constexpr const char* kAppFolder = "com.tarnu.app";

// The roaming application-data folder, or nullopt when neither XDG_DATA_HOME nor HOME is known.
std::optional<std::filesystem::path> roaming_data_dir();
// <data>/com.tarnu.app
std::filesystem::path app_data_dir();
// <data>/com.tarnu.app/logs
std::filesystem::path app_log_dir();
// Creates `dir` and its missing ancestors with mode 0700 for the new ones.
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace tarnu::core
