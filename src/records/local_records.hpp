#pragma once
// Whole-record access to the local screenshots and sessions tables (LocalScreenshot and
// LocalSession as they cross the IPC boundary). Every function throws db::DataError with the
// command's own text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db_pool.hpp"

namespace tarnu::records {

struct LocalScreenshotInput {
  std::string id;
  std::optional<std::string> session_id;
  std::string capture_time;
  std::string file_path;
  std::optional<std::int32_t> monitor_count;
  std::optional<std::vector<std::string>> open_windows;
};

struct LocalSessionInput {
  std::string id;
  std::string start_time;
  std::optional<std::string> end_time;
  std::optional<std::int32_t> key_press_count;
  std::optional<std::int32_t> mouse_click_count;
};

// Inserts the row or replaces its record columns; returns the id text as given.
std::string create_local_screenshot(core::db::Pool& pool, const LocalScreenshotInput& in);
nlohmann::ordered_json get_local_screenshot(core::db::Pool& pool, std::string_view screenshot_id);
nlohmann::ordered_json get_screenshots_by_session(core::db::Pool& pool, std::string_view session_id);
// Due rows only; the pool's connections need register_records_sql_functions.
nlohmann::ordered_json get_unsynced_screenshots(core::db::Pool& pool);

std::string create_local_session(core::db::Pool& pool, const LocalSessionInput& in);
void update_local_session(core::db::Pool& pool, std::string_view session_id, const nlohmann::json& updates);
nlohmann::ordered_json get_local_session(core::db::Pool& pool, std::string_view session_id);
nlohmann::ordered_json get_unsynced_sessions(core::db::Pool& pool);
void mark_session_synced(core::db::Pool& pool, std::string_view session_id);

// The low 32 bits of a JSON integer that fits 64 signed bits, as a signed 32-bit count;
// nullopt for any other value (a fraction, an exponent, a text, ...).
std::optional<std::int32_t> session_count_update(const nlohmann::json& value);

}  // namespace tarnu::records
