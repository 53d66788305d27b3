/*
 * Keeps the .env values of the four named settings in one process-wide map under a mutex; a lookup
 * tries the environment first and falls back to that map, and each replacement swaps the whole
 * map.
 */
#include "core/run_settings.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

namespace tarnu::core {

namespace {

constexpr std::array<std::string_view, 4> kNames = {"DATABASE_URL", "MIN_INTERVAL_SECS", "MAX_INTERVAL_SECS",
                                                    "USE_WEBP_SCREENSHOTS"};

struct FileSettings {
  std::mutex m;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
};

FileSettings& file_settings() {
  static FileSettings s;
  return s;
}

}  // namespace

bool is_run_setting(std::string_view name) {
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

std::optional<std::string> run_setting(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy.
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  auto& s = file_settings();
  std::lock_guard lk(s.m);
  if (auto it = s.values.find(name); it != s.values.end()) return it->second;
  return std::nullopt;
}

void set_env_file_settings(std::map<std::string, std::string> values) {
  // Filtered before the lock is taken, so readers see the old map or the new one, never a partial
  // one.
  std::map<std::string, std::string, std::less<>> kept;
  for (auto& [name, value] : values)
    if (is_run_setting(name)) kept.emplace(name, std::move(value));
  auto& s = file_settings();
  std::lock_guard lk(s.m);
  s.values = std::move(kept);
}

}  // namespace tarnu::core
