#include "records/local_records.hpp"

#include <fmt/format.h>

#include "common/json_number.hpp"
#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "core/db_settings.hpp"
#include "core/dispatch.hpp"
#include "records/row_reading.hpp"

namespace tarnu::records {

using ordered_json = nlohmann::ordered_json;

namespace {

std::string canonical_uuid(std::string_view text, std::string_view prefix) {
  auto id = common::parse_uuid(text);
  if (!id) throw core::db::DataError(std::string(prefix) + common::uuid_error(text));
  return *id;
}

std::string utc_text(std::string_view text, std::string_view prefix) {
  auto t = common::parse_rfc3339(text);
  if (!t) throw core::db::DataError(std::string(prefix) + rfc3339_error(text));
  return common::format_utc(*t);
}

[[noreturn]] void fail_field(std::string_view field, std::string_view cause) {
  throw core::db::DataError(fmt::format("Failed to get {}: {}", field, cause));
}

// Text that must be there: NULL and unreadable values fail the command.
std::string required_text(const Cell& c, std::string_view field) {
  auto r = read_text(c);
  if (r.is_value()) return r.value;
  fail_field(field, missing_value_error(r));
}

// A stored time, read as a date-time and written again in the stored UTC form.
std::string stored_time(const Cell& c, std::string_view field) {
  std::string text = required_text(c, field);
  auto t = common::parse_rfc3339(text);
  if (!t) fail_field(field, rfc3339_error(text));
  return common::format_utc(*t);
}

ordered_json opt_i32(const Cell& c) {
  auto r = read_i32(c);
  return r.is_value() ? ordered_json(r.value) : ordered_json(nullptr);
}

ordered_json titles_or_null(const Cell& c) {
  auto t = parse_window_titles(c);
  return t ? *t : ordered_json(nullptr);
}

// The single-row rule for the columns id, session_id, capture_time, file_path,
// monitor_count, open_windows.
ordered_json screenshot_by_id_rule(const Row& row) {
  ordered_json out = ordered_json::object();
  out["id"] = required_text(row[0], "id");
  auto session = read_text(row[1]);
  if (session.is_unreadable()) fail_field("session_id", session.error);
  out["session_id"] = session.is_value() ? ordered_json(session.value) : ordered_json(nullptr);
  out["capture_time"] = stored_time(row[2], "capture_time");
  out["file_path"] = required_text(row[3], "file_path");
  out["monitor_count"] = opt_i32(row[4]);
  out["open_windows"] = titles_or_null(row[5]);
  out["synced"] = nullptr;
  out["retry_count"] = nullptr;
  out["last_retry_at"] = nullptr;
  return out;
}

// The queue rule: NULL reads as the plain value; an unreadable id, capture_time or
// file_path leaves the row out (nullopt).
std::optional<ordered_json> screenshot_queue_rule(const Row& row) {
  auto retry = read_i32(row[7]);
  auto last = read_text(row[8]);
  auto id = read_text(row[0]);
  auto session = read_text(row[1]);
  auto capture = read_text(row[2]);
  auto path = read_text(row[3]);
  if (id.is_unreadable() || capture.is_unreadable() || path.is_unreadable()) return std::nullopt;
  auto monitors = read_i32(row[4]);
  auto synced = read_bool(row[6]);
  ordered_json out = ordered_json::object();
  out["id"] = id.value;
  out["session_id"] = session.is_unreadable() ? ordered_json(nullptr) : ordered_json(session.value);
  out["capture_time"] = capture.value;
  out["file_path"] = path.value;
  out["monitor_count"] = monitors.is_unreadable() ? ordered_json(nullptr) : ordered_json(monitors.value);
  out["open_windows"] = titles_or_null(row[5]);
  out["synced"] = synced.is_unreadable() ? ordered_json(nullptr) : ordered_json(synced.value);
  out["retry_count"] = retry.is_value() ? retry.value : 0;
  out["last_retry_at"] = last.is_unreadable() ? ordered_json(nullptr) : ordered_json(last.value);
  return out;
}

}  // namespace

// ---- screenshots ----

std::string create_local_screenshot(core::db::Pool& pool, const LocalScreenshotInput& in) {
  std::string id = canonical_uuid(in.id, "Invalid screenshot ID format: ");
  std::string capture_time = utc_text(in.capture_time, "Invalid capture_time format: ");
  std::optional<std::string> session_id;
  if (in.session_id) session_id = canonical_uuid(*in.session_id, "Invalid session_id format: ");
  std::optional<std::string> windows;
  if (in.open_windows) windows = nlohmann::json(*in.open_windows).dump();
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare(
        "INSERT INTO screenshots (id, session_id, capture_time, file_path, monitor_count, open_windows) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET session_id = EXCLUDED.session_id, "
        "capture_time = EXCLUDED.capture_time, file_path = EXCLUDED.file_path, "
        "monitor_count = EXCLUDED.monitor_count, open_windows = EXCLUDED.open_windows");
    stmt.bind(1, id);
    stmt.bind(2, session_id);
    stmt.bind(3, capture_time);
    stmt.bind(4, in.file_path);
    stmt.bind(5, in.monitor_count);
    stmt.bind(6, windows);
    stmt.step();
  } catch (const std::exception& e) {
    throw core::db::DataError(
        std::string("Recoverable: failed to create/update local screenshot (table/schema may be unavailable): ") +
        e.what());
  }
  return in.id;
}

ordered_json get_local_screenshot(core::db::Pool& pool, std::string_view screenshot_id) {
  std::string id = canonical_uuid(screenshot_id, "Invalid screenshot ID format: ");
  auto rows = collect_rows(
      pool,
      "SELECT id, session_id, capture_time, file_path, monitor_count, open_windows FROM screenshots "
      "WHERE id = ? LIMIT 1",
      id, "Recoverable: failed to fetch local screenshot (table/schema may be unavailable): ");
  if (rows.empty()) return nullptr;
  return screenshot_by_id_rule(rows.front());
}

ordered_json get_screenshots_by_session(core::db::Pool& pool, std::string_view session_id) {
  std::string id = canonical_uuid(session_id, "Invalid session ID format: ");
  auto rows = collect_rows(
      pool,
      "SELECT id, session_id, capture_time, file_path, monitor_count, open_windows FROM screenshots "
      "WHERE session_id = ? ORDER BY capture_time DESC",
      id, "Recoverable: failed to fetch screenshots by session (table/schema may be unavailable): ");
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) out.push_back(screenshot_by_id_rule(row));
  return out;
}

ordered_json get_unsynced_screenshots(core::db::Pool& pool) {
  // The back-off test runs inside the statement, so rows still waiting are never copied out.
  auto rows = collect_rows(
      pool,
      "SELECT id, session_id, capture_time, file_path, monitor_count, open_windows, synced, "
      "retry_count, last_retry_at FROM screenshots WHERE synced = FALSE AND (retry_count IS NULL OR "
      "retry_count < 30) AND tarnu_retry_due(last_retry_at, retry_count) ORDER BY capture_time ASC",
      std::nullopt, "Recoverable: failed to fetch local screenshots (table/schema may be unavailable): ");
  ordered_json out = ordered_json::array();
  for (const auto& row : rows)
    if (auto rec = screenshot_queue_rule(row)) out.push_back(std::move(*rec));
  return out;
}

// ---- sessions ----

std::string create_local_session(core::db::Pool& pool, const LocalSessionInput& in) {
  std::string id = canonical_uuid(in.id, "Invalid session ID format: ");
  std::string start = utc_text(in.start_time, "Invalid start_time format: ");
  std::optional<std::string> end;
  if (in.end_time) end = utc_text(*in.end_time, "Invalid end_time format: ");
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare(
        "INSERT INTO sessions (id, start_time, end_time, key_press_count, mouse_click_count) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET end_time = EXCLUDED.end_time, key_press_count = EXCLUDED.key_press_count, "
        "mouse_click_count = EXCLUDED.mouse_click_count");
    stmt.bind(1, id);
    stmt.bind(2, start);
    stmt.bind(3, end);
    stmt.bind(4, in.key_press_count);
    stmt.bind(5, in.mouse_click_count);
    stmt.step();
  } catch (const std::exception& e) {
    throw core::db::DataError(std::string("Failed to create/update session: ") + e.what());
  }
  return in.id;
}

std::optional<std::int32_t> session_count_update(const nlohmann::json& v) {
  auto n = common::json_i64(v);
  if (!n) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

void update_local_session(core::db::Pool& pool, std::string_view session_id, const nlohmann::json& updates) {
  std::string id = canonical_uuid(session_id, "Invalid session ID format: ");
  std::optional<std::string> end;
  std::optional<std::int32_t> keys, clicks;
  if (updates.is_object()) {
    if (auto it = updates.find("end_time"); it != updates.end() && it->is_string())
      end = utc_text(it->get<std::string>(), "Invalid end_time format: ");
    if (auto it = updates.find("key_press_count"); it != updates.end()) keys = session_count_update(*it);
    if (auto it = updates.find("mouse_click_count"); it != updates.end()) clicks = session_count_update(*it);
  }
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare(
        "UPDATE sessions SET end_time = COALESCE(?, end_time), key_press_count = COALESCE(?, key_press_count), "
        "mouse_click_count = COALESCE(?, mouse_click_count) WHERE id = ?");
    stmt.bind(1, end);
    stmt.bind(2, keys);
    stmt.bind(3, clicks);
    stmt.bind(4, id);
    stmt.step();
  } catch (const std::exception& e) {
    throw core::db::DataError(std::string("Failed to update session: ") + e.what());
  }
}

ordered_json get_local_session(core::db::Pool& pool, std::string_view session_id) {
  std::string id = canonical_uuid(session_id, "Invalid session ID format: ");
  auto rows = collect_rows(
      pool,
      "SELECT id, start_time, end_time, key_press_count, mouse_click_count FROM sessions WHERE id = ? "
      "LIMIT 1",
      id, "Failed to fetch session: ");
  if (rows.empty()) return nullptr;
  const Row& row = rows.front();
  ordered_json out = ordered_json::object();
  out["id"] = required_text(row[0], "id");
  out["start_time"] = stored_time(row[1], "start_time");
  out["end_time"] = row[2].type == 5 ? ordered_json(nullptr) : ordered_json(stored_time(row[2], "end_time"));
  out["key_press_count"] = opt_i32(row[3]);
  out["mouse_click_count"] = opt_i32(row[4]);
  out["synced"] = nullptr;
  return out;
}

ordered_json get_unsynced_sessions(core::db::Pool& pool) {
  auto rows = collect_rows(pool,
                           "SELECT id, start_time, end_time, key_press_count, mouse_click_count, synced FROM sessions "
                           "WHERE synced = FALSE AND end_time IS NOT NULL ORDER BY start_time DESC",
                           std::nullopt, "Failed to fetch unsynced sessions: ");
  ordered_json out = ordered_json::array();
  for (const auto& row : rows) {
    auto text_or_empty = [](const Cell& c, std::string_view field) -> std::string {
      auto r = read_text(c);
      if (r.is_unreadable()) fail_field(field, r.error);
      return r.value;
    };
    ordered_json rec = ordered_json::object();
    rec["id"] = text_or_empty(row[0], "id");
    rec["start_time"] = text_or_empty(row[1], "start_time");
    rec["end_time"] = row[2].type == 5 ? ordered_json(nullptr) : ordered_json(text_or_empty(row[2], "end_time"));
    rec["key_press_count"] = opt_i32(row[3]);
    rec["mouse_click_count"] = opt_i32(row[4]);
    auto synced = read_bool(row[5]);
    rec["synced"] = synced.is_value() ? ordered_json(synced.value) : ordered_json(nullptr);
    out.push_back(std::move(rec));
  }
  return out;
}

void mark_session_synced(core::db::Pool& pool, std::string_view session_id) {
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare("UPDATE sessions SET synced = TRUE WHERE id = ?");
    stmt.bind(1, session_id);
    stmt.step();
  } catch (const std::exception& e) {
    throw core::db::DataError(std::string("Failed to mark session as synced: ") + e.what());
  }
}

}  // namespace tarnu::records
