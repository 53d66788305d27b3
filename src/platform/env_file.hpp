#pragma once
// Loads KEY=value lines of a `.env` file into the process environment without overriding
// variables that are already set.
#include <filesystem>
#include <optional>

namespace tarnu::platform {

// The first `.env` in `start` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Sets the file's variables that are not set yet, in file order. Stops at the first
// malformed line (those before it stay set). Returns false when the file could not be read
// or a line was malformed; callers at start ignore that.
bool load_env_file(const std::filesystem::path& file);

// find + load from the working directory; every failure is ignored.
void load_dotenv();

}  // namespace tarnu::platform
