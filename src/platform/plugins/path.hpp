#pragma once
// The path plugin the page reaches as "plugin:path|CMD": text work on POSIX paths, and the
// folders a page names by number (the framework's base-folder numbers).
//   path|normalize {path} -> text        path|join {paths: [text]} -> text
//   path|resolve {paths: [text]} -> absolute text (from the program's working folder)
//   path|dirname {path} -> text          path|basename {path, ext?} -> text
//   path|extname {path} -> text without its dot   path|is_absolute {path} -> bool
//   path|resolve_directory {directory: 1-23, path?} -> the folder (with `path` below it)
// Nothing here touches a file, so nothing here follows a link: ".." is taken away with the name
// before it, as the page's own path functions do. Each path is at most kMaxPathBytes bytes and a
// list at most kMaxPathParts paths; bad input is refused with a text.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.hpp"

namespace tarnu::platform::path_plugin {

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathParts = 256;

// "." and empty names dropped, ".." taking the name before it away (kept at the front of a
// relative path, dropped at the root), one "/" between names; a trailing "/" stays. "" is ".".
std::string normalize(std::string_view path);
// The non-empty paths joined by "/" and normalised; "." when there is none.
std::string join(const std::vector<std::string>& paths);
// The paths taken from right to left until one is absolute, below `cwd` when none is,
// normalised, without a trailing "/" (but for the root).
std::string resolve(const std::vector<std::string>& paths, std::string_view cwd);
// The folder the last name is in: "." for a single relative name, "/" for the root or a name
// in it. Trailing "/" are ignored.
std::string dirname(std::string_view path);
// The last name (trailing "/" ignored), without `ext` when it ends with it and is longer.
// Throws CommandError when the path has no last name ("", "/").
std::string basename(std::string_view path, std::optional<std::string_view> ext = std::nullopt);
// What follows the last "." of the last name, when that dot is neither its first nor its last
// character. Throws CommandError when there is none.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

// The base folders, numbered as the page's framework numbers them.
enum class BaseDirectory : int {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};
inline constexpr int kFirstBaseDirectory = 1;
inline constexpr int kLastBaseDirectory = 23;

// Where the base folders come from: the environment (XDG_*_HOME, XDG_RUNTIME_DIR, TMPDIR and,
// through $XDG_CONFIG_HOME/user-dirs.dirs, the user's Music, Documents, ... folders), the home
// folder, and the program's own data and log folders.
struct Environment {
  std::function<std::optional<std::string>(const std::string& name)> variable;
  std::optional<std::string> home;
  std::filesystem::path app_data;
  std::filesystem::path app_log;
  std::string identifier;

  // This process's environment; the home folder from HOME or, without it, the user database.
  static Environment of_process(std::filesystem::path app_data, std::filesystem::path app_log, std::string identifier);
};

// The base folder `directory` names, with the relative `path` below it when one is given.
// Throws CommandError for an unknown number, a folder this desktop does not set (a user
// folder that user-dirs.dirs does not name, no XDG_RUNTIME_DIR, the resource folder this
// program does not have), a path that is absolute or leads out of the folder, or a folder
// whose name is not UTF-8 text.
std::string resolve_directory(int directory, std::optional<std::string_view> path, const Environment& env);

void register_path_commands(core::CommandTable& table, Environment env);

}  // namespace tarnu::platform::path_plugin
