#include "records/screenshot_rows.hpp"

#include <nlohmann/json.hpp>

#include "records/upload_queue.hpp"

namespace tarnu::records {

namespace {

constexpr std::string_view kInsertCaptureRow =
    "INSERT OR IGNORE INTO screenshots (id, capture_time, file_path, monitor_count, open_windows, timer_id, "
    "key_presses, mouse_clicks, mouse_scrolls, synced, capture_group_id, monitor_index, monitor_name, user_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, FALSE, ?, ?, ?, ?)";

constexpr std::string_view kRepointScreenshots =
    "UPDATE screenshots SET timer_id = ?1, retry_count = 0, last_retry_at = NULL, user_id = COALESCE(user_id, ?3) "
    "WHERE timer_id = ?2 AND (?3 IS NULL OR user_id IS NULL OR user_id = ?3) "
    "AND (?4 IS NULL OR julianday(capture_time) < julianday(?4))";

constexpr std::string_view kTimerHasScreenshots = "SELECT 1 FROM screenshots WHERE timer_id = ?1 LIMIT 1";

}  // namespace

const std::string_view kClaimUnownedSql =
    "UPDATE screenshots SET user_id = ?1 WHERE user_id IS NULL AND timer_id IS NOT NULL AND timer_id != '' AND "
    "timer_id IN (SELECT value FROM json_each(?2))";

void insert_capture_row(core::db::Connection& conn, const CaptureRow& row) {
  conn.cached(kInsertCaptureRow)
      .bind(1, row.id)
      .bind(2, row.capture_time)
      .bind(3, row.file_path)
      .bind(4, static_cast<int>(row.monitor_count))
      .bind(5, row.open_windows)
      .bind(6, row.timer_id)
      .bind(7, row.key_presses)
      .bind(8, row.mouse_clicks)
      .bind(9, row.mouse_scrolls)
      .bind(10, row.capture_group_id)
      .bind(11, static_cast<int>(row.monitor_index))
      .bind(12, row.monitor_name)
      .bind(13, row.user_id)
      .step();
}

std::uint64_t repoint_timer_screenshots(core::db::Connection& conn, std::string_view from_timer,
                                        std::string_view to_timer, const std::optional<std::string>& user_id,
                                        const std::optional<std::string>& captured_before) {
  auto st = conn.prepare(kRepointScreenshots);
  st.bind(1, to_timer).bind(2, from_timer).bind(3, user_id);
  if (captured_before) st.bind(4, *captured_before);
  st.step();
  return static_cast<std::uint64_t>(conn.changes());
}

bool timer_has_screenshots(core::db::Connection& conn, std::string_view timer_id) {
  auto st = conn.prepare(kTimerHasScreenshots);
  st.bind(1, timer_id);
  return st.step();
}

std::int64_t claim_screenshots_of_timers(core::db::Connection& conn, std::string_view user_id,
                                         const std::vector<std::string>& timer_ids) {
  auto st = conn.prepare(kClaimUnownedSql);
  st.bind(1, user_id);
  st.bind(2, nlohmann::json(timer_ids).dump());
  st.step();
  return conn.changes();
}

void set_screenshot_synced(core::db::Pool& pool, std::string_view screenshot_id) {
  auto conn = pool.acquire();
  auto stmt = conn->prepare("UPDATE screenshots SET synced = TRUE WHERE id = ?");
  stmt.bind(1, screenshot_id);
  stmt.step();
}

std::vector<Row> screenshot_send_row(core::db::Pool& pool, const std::string& screenshot_id) {
  return collect_rows(pool,
                      "SELECT file_path, monitor_count, open_windows, timer_id, key_presses, "
                      "mouse_clicks, mouse_scrolls, user_id FROM screenshots WHERE id = ?",
                      screenshot_id, "DB error: ");
}

std::optional<std::string> screenshot_file_path(core::db::Connection& conn, std::string_view screenshot_id) {
  auto st = conn.prepare("SELECT file_path FROM screenshots WHERE id = ?");
  st.bind(1, screenshot_id);
  if (!st.step()) return std::nullopt;
  return st.column_opt_text(0);
}

}  // namespace tarnu::records
