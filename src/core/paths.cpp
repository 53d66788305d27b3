/*
 * Finds the application's data and log folders from XDG_DATA_HOME, then HOME, then the current
 * user's password entry, and creates folders from the top down with owner-only modes.
 */
#include "core/paths.hpp"

#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnu::core {

std::optional<std::filesystem::path> roaming_data_dir() {
  // A relative or empty XDG_DATA_HOME is passed over, not resolved against the working directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share";
}

std::filesystem::path app_data_dir() {
  auto base = roaming_data_dir();
  // With no base known, the result is the bare folder name, relative to the working directory.
  return base ? *base / kAppFolder : std::filesystem::path(kAppFolder);
}

std::filesystem::path app_log_dir() { return app_data_dir() / "logs"; }

void create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
  // Ancestors first, so each mkdir finds its parent; an existing directory ends the recursion.
  create_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::filesystem::filesystem_error("cannot create folder", dir,
                                            std::error_code(errno, std::generic_category()));
}

}  // namespace tarnu::core
