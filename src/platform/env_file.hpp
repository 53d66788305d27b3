#pragma once
// The `.env` file: KEY=value lines from which the program takes its own settings
// (core/run_settings.hpp). Nothing of it goes into the process environment, which every process
// the program starts inherits, and only a file of this user's that nobody else may write is read:
// a .env lies in a working folder or above it, where another user may have put it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnu::platform {

// The first `.env` in `start` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// The largest `.env` file that is read: it is read whole, so a larger one is refused, told
// from its size before any of it is read.
inline constexpr std::uint64_t kMaxEnvFileBytes = 1u << 20;

// The file's text; nullopt with `error` set when it is not a regular file, is larger than
// kMaxEnvFileBytes or cannot be read, and when it is not trusted: another user owns it, or its
// group or others may write it. All is told from the opened file, so what was checked is what
// is read. `not_trusted`, when given, says whether that last reason was the one.
std::optional<std::string> read_env_file(const std::filesystem::path& file, std::string& error,
                                         bool* not_trusted = nullptr);

struct EnvVariables {
  std::vector<std::pair<std::string, std::string>> variables;  // in file order
  bool malformed = false;  // parsing stopped at a malformed line; those before it are kept
};

// The variables of a .env text: `KEY=value` per line (an `export ` before it allowed), blank
// lines and `#` comments skipped; values plain (a " #" starts a comment), 'single-quoted' as
// they are, or "double-quoted" with \n, \t, \r and \<char> escapes.
EnvVariables parse_env_text(const std::string& text);

// Makes the file's values of the program's settings the ones core::run_setting falls back on
// (none when it is not read), in file order, a setting named twice keeping its first value.
// Every other variable is ignored and the environment is left as it is. Returns false when the
// file was not read (`error`, when given, then says why) or a line was malformed; callers at
// start ignore that.
bool load_env_file(const std::filesystem::path& file, std::string* error = nullptr);

// find + load from the working directory. The log does not exist yet at this point of
// start-up, so the line to log is returned: why a .env that was found is skipped as not trusted
// (empty when none was). Every other failure is ignored.
std::string load_dotenv();

}  // namespace tarnu::platform
