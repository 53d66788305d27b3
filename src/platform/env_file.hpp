#pragma once
// Loads KEY=value lines of a `.env` file into the process environment without overriding
// variables that are already set.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnu::platform {

// The first `.env` in `start` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// The largest `.env` file that is read: it is read whole, so a larger one is refused, told
// from its size before any of it is read.
inline constexpr std::uint64_t kMaxEnvFileBytes = 1u << 20;

// The file's text; nullopt with `error` set when it is not a regular file, is larger than
// kMaxEnvFileBytes or cannot be read.
std::optional<std::string> read_env_file(const std::filesystem::path& file, std::string& error);

// Sets the file's variables that are not set yet, in file order. Stops at the first
// malformed line (those before it stay set). Returns false when the file could not be read
// (`error`, when given, then says why) or a line was malformed; callers at start ignore that.
bool load_env_file(const std::filesystem::path& file, std::string* error = nullptr);

// find + load from the working directory; every failure is ignored.
void load_dotenv();

}  // namespace tarnu::platform
