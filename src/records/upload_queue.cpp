#include "records/upload_queue.hpp"

#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "records/screenshot_files.hpp"
#include "shell/dispatch.hpp"
#include "shell/logging.hpp"

namespace tarnu::records {

using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSelectColumns =
    "SELECT id, file_path, monitor_count, open_windows, session_id, timer_id, capture_time, key_presses, "
    "mouse_clicks, mouse_scrolls, retry_count, last_retry_at, capture_group_id, monitor_index, monitor_name, "
    "rowid FROM screenshots ";

// The filter of the queue, term for term the one of its partial index (so SQLite can use
// the index), plus the due test. A row whose id cannot be read is let through whatever its
// retry state, so that it is reported just as when every row is fetched.
constexpr std::string_view kQueueFilter =
    "WHERE synced = FALSE AND (retry_count IS NULL OR retry_count < 30) AND timer_id IS NOT NULL AND timer_id != '' "
    "AND (tarnu_retry_due(last_retry_at, retry_count) OR tarnu_unreadable_text(id)) ";

// The index's own order, so no sorting is needed; its full key with the rowid is unique,
// which lets each page start right after the last row of the previous one.
constexpr std::string_view kQueueOrder = "ORDER BY capture_time ASC, id ASC, last_retry_at ASC, retry_count ASC, rowid ASC ";

// "Comes after the cursor" in that order, spelled out with NULLs sorting first (a row-value
// comparison would give NULL for them). ?2..?5 hold the cursor's key, ?6 its rowid.
std::string after_cursor() {
  auto gt = [](std::string_view col, int p) {
    return fmt::format("(CASE WHEN ?{1} IS NULL THEN {0} IS NOT NULL ELSE {0} > ?{1} END)", col, p);
  };
  return fmt::format(
      "AND capture_time >= ?2 AND ({} OR (capture_time IS ?2 AND ({} OR (id IS ?3 AND ({} OR (last_retry_at IS ?4 "
      "AND ({} OR (retry_count IS ?5 AND rowid > ?6)))))))) ",
      gt("capture_time", 2), gt("id", 3), gt("last_retry_at", 4), gt("retry_count", 5));
}

const std::string kFirstPage =
    std::string(kSelectColumns) + std::string(kQueueFilter) + std::string(kQueueOrder) + "LIMIT ?1";
const std::string kNextPage = std::string(kSelectColumns) + std::string(kQueueFilter) + after_cursor() +
                              std::string(kQueueOrder) + "LIMIT ?1";

void bind_cell(db::Statement& stmt, int index, const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER: stmt.bind(index, c.integer); break;
    case SQLITE_FLOAT: stmt.bind(index, c.real); break;
    case SQLITE_TEXT: stmt.bind(index, std::string_view(c.bytes)); break;
    case SQLITE_BLOB: stmt.bind_blob(index, c.bytes.data(), c.bytes.size()); break;
    default: stmt.bind(index, nullptr);
  }
}

constexpr std::string_view kRecordFailure =
    "UPDATE screenshots SET retry_count = COALESCE(retry_count, 0) + 1, last_retry_at = ? WHERE id = ?";

ordered_json text_or_null(const Cell& c) {
  auto r = read_text(c);
  return r.is_value() ? ordered_json(r.value) : ordered_json(nullptr);
}

std::int64_t i64_or_zero(const Cell& c) {
  auto r = read_i64(c);
  return r.is_value() ? r.value : 0;
}

}  // namespace

ordered_json batch_item(const Row& row, const std::string& id, std::string_view file_path,
                        std::string_view file_bytes) {
  auto monitor_count = read_i32(row[kBatchMonitorCount]);
  auto monitor_index = read_i32(row[kBatchMonitorIndex]);
  ordered_json item = ordered_json::object();
  item["id"] = id;
  item["file_data_base64"] = base64_encode(file_bytes);
  item["file_name"] = path_file_name(file_path).value_or("screenshot.webp");
  item["mime_type"] = content_type_for(path_extension(file_path).value_or("webp"));
  item["monitor_count"] = monitor_count.is_value() ? monitor_count.value : 1;
  item["capture_group_id"] = text_or_null(row[kBatchCaptureGroupId]);
  item["monitor_index"] = monitor_index.is_value() ? ordered_json(monitor_index.value) : ordered_json(nullptr);
  item["monitor_name"] = text_or_null(row[kBatchMonitorName]);
  item["open_windows"] = parse_window_titles(row[kBatchOpenWindows]).value_or(ordered_json::array());
  item["session_id"] = text_or_null(row[kBatchSessionId]);
  item["timer_id"] = text_or_null(row[kBatchTimerId]);
  item["capture_time"] = text_or_null(row[kBatchCaptureTime]);
  item["key_presses"] = i64_or_zero(row[kBatchKeyPresses]);
  item["mouse_clicks"] = i64_or_zero(row[kBatchMouseClicks]);
  item["mouse_scrolls"] = i64_or_zero(row[kBatchMouseScrolls]);
  return item;
}

const std::string& batch_page_sql(bool after_cursor) { return after_cursor ? kNextPage : kFirstPage; }

void record_upload_failure(db::Pool& pool, std::string_view screenshot_id, UtcTime now) {
  auto lease = pool.acquire();
  auto stmt = lease->prepare(kRecordFailure);
  stmt.bind(1, format_utc(now));
  stmt.bind(2, screenshot_id);
  stmt.step();
}

void record_upload_failures(db::Pool& pool, const std::vector<std::string>& screenshot_ids, UtcTime now) {
  if (screenshot_ids.empty()) return;
  auto lease = pool.acquire();  // rolls back on release when a statement below throws
  lease->execute("BEGIN IMMEDIATE");
  auto stmt = lease->prepare(kRecordFailure);
  const std::string stamp = format_utc(now);
  for (const auto& id : screenshot_ids) {
    stmt.reset();
    stmt.bind(1, stamp);
    stmt.bind(2, id);
    stmt.step();
  }
  lease->execute("COMMIT");
}

namespace {

// The rows one call skipped, by reason. Each reason gets one log line per call naming its
// first few rows, so a long backlog of broken rows cannot flood the log (which is small and
// restarts when full, losing every earlier line).
constexpr std::size_t kNamedPerLine = 3;

struct Skipped {
  std::size_t bad_ids = 0;
  std::string first_id_error;
  std::size_t bad_paths = 0;
  std::vector<std::pair<std::string, std::string>> path_errors;  // id, error
  std::vector<std::string> unreadable_files;  // ids whose failures are recorded
  std::vector<std::string> file_details;      // "{id}: failed to read file {path}: {error}"
};

std::string named_rows(const std::vector<std::string>& details, std::size_t count) {
  std::string out;
  for (const auto& d : details) out += (out.empty() ? "" : "; ") + d;
  if (count > details.size()) out += fmt::format("; and {} more", count - details.size());
  return out;
}

void log_skipped(const Skipped& s, bool stopped) {
  if (s.bad_ids == 1)
    TLOG_WARN(log::kMain, "Skipping screenshot row with unreadable id: {}", s.first_id_error);
  else if (s.bad_ids > 1)
    TLOG_WARN(log::kMain, "Skipping {} screenshot rows with unreadable id, the first: {}", s.bad_ids, s.first_id_error);
  if (s.bad_paths == 1) {
    TLOG_WARN(log::kMain, "Skipping screenshot {} with unreadable file_path: {}", s.path_errors.front().first,
              s.path_errors.front().second);
  } else if (s.bad_paths > 1) {
    std::vector<std::string> named;
    for (const auto& [id, error] : s.path_errors) named.push_back(id + ": " + error);
    TLOG_WARN(log::kMain, "Skipping {} screenshots with unreadable file_path: {}", s.bad_paths,
              named_rows(named, s.bad_paths));
  }
  const std::size_t files = s.unreadable_files.size();
  const char* rest = stopped ? " (as many as one call takes; later calls go on)" : "";
  if (files == 1)
    TLOG_WARN(log::kMain, "Skipping screenshot {}{}", s.file_details.front(), rest);
  else if (files > 1)
    TLOG_WARN(log::kMain, "Skipping {} screenshots whose files could not be read: {}{}", files,
              named_rows(s.file_details, files), rest);
}

}  // namespace

ordered_json unsynced_screenshot_batch(db::Pool& pool, const std::filesystem::path& dir, const BatchOptions& options) {
  ordered_json items = ordered_json::array();
  Skipped skipped;
  const std::size_t page_rows = options.page_rows == 0 ? 1 : options.page_rows;
  const std::size_t max_failures = options.max_failures == 0 ? 1 : options.max_failures;
  bool stopped = false;  // the call met more unreadable files than it records
  // Looks at one row; false once the call has all it takes.
  auto examine = [&](const Row& row) {
    if (items.size() >= kMaxBatchItems) return false;
    auto id = read_text(row[kBatchId]);
    if (!id.is_value()) {
      if (skipped.bad_ids++ == 0) skipped.first_id_error = missing_value_error(id);
      return true;
    }
    auto path = read_text(row[kBatchFilePath]);
    if (!path.is_value()) {
      if (skipped.bad_paths++ < kNamedPerLine) skipped.path_errors.emplace_back(id.value, missing_value_error(path));
      return true;
    }
    std::string error;
    auto bytes = read_screenshot_file(dir, path.value, error);
    if (!bytes) {
      if (skipped.unreadable_files.size() == max_failures) {
        // This row and the rest of the queue are met by later calls, once those recorded
        // here are waiting out their back-off.
        stopped = true;
        return false;
      }
      if (skipped.unreadable_files.size() < kNamedPerLine)
        skipped.file_details.push_back(fmt::format("{}: failed to read file {}: {}", id.value, path.value, error));
      skipped.unreadable_files.push_back(id.value);
      return true;
    }
    items.push_back(batch_item(row, id.value, path.value, *bytes));
    return items.size() < kMaxBatchItems;
  };

  std::optional<Row> cursor;  // the last row of the previous page
  for (bool more = true; more;) {
    std::vector<Row> page;
    {
      // The connection is held for one page only: other commands get their turn between pages.
      auto lease = pool.acquire();
      auto stmt = lease->prepare(cursor ? kNextPage : kFirstPage);
      stmt.bind(1, static_cast<std::int64_t>(page_rows));
      if (cursor) {
        bind_cell(stmt, 2, (*cursor)[kBatchCaptureTime]);
        bind_cell(stmt, 3, (*cursor)[kBatchId]);
        bind_cell(stmt, 4, (*cursor)[kBatchLastRetryAt]);
        bind_cell(stmt, 5, (*cursor)[kBatchRetryCount]);
        bind_cell(stmt, 6, (*cursor)[kBatchColumnCount]);
      }
      while (stmt.step()) page.push_back(row_of(stmt));
    }
    more = page.size() == page_rows;
    for (const Row& row : page)
      if (!examine(row)) {
        more = false;
        break;
      }
    if (more) cursor = std::move(page.back());
  }

  // Every unreadable file of the call counts as one failed attempt, written in a single
  // transaction. Its outcome is not reported: rows it could not write stay as they were and
  // are met again by a later call.
  try {
    record_upload_failures(pool, skipped.unreadable_files, options.clock());
  } catch (const std::exception&) {
  }
  log_skipped(skipped, stopped);
  return items;
}

void mark_screenshot_synced(db::Pool& pool, const std::filesystem::path& dir, std::string_view screenshot_id,
                            bool set_remote, const std::optional<std::string>& remote_id) {
  std::optional<std::string> path;
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare("SELECT file_path FROM screenshots WHERE id = ?");
    stmt.bind(1, screenshot_id);
    if (stmt.step()) {
      auto r = read_text(cell_at(stmt, 0));
      if (r.is_value()) path = r.value;
    }
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to fetch screenshot path: ") + e.what());
  }
  try {
    auto lease = pool.acquire();
    if (set_remote) {
      auto stmt = lease->prepare(
          "UPDATE screenshots SET synced = TRUE, remote_id = ?, retry_count = 0, last_retry_at = NULL WHERE id = ?");
      stmt.bind(1, remote_id);
      stmt.bind(2, screenshot_id);
      stmt.step();
    } else {
      auto stmt =
          lease->prepare("UPDATE screenshots SET synced = TRUE, retry_count = 0, last_retry_at = NULL WHERE id = ?");
      stmt.bind(1, screenshot_id);
      stmt.step();
    }
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to mark screenshot as synced: ") + e.what());
  }
  if (path) delete_synced_screenshot_file(pool, dir, screenshot_id, *path);
}

std::int64_t cleanup_synced_screenshot_files(db::Pool& pool, const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> rows;
  try {
    auto lease = pool.acquire();
    auto stmt = lease->prepare("SELECT id, file_path FROM screenshots WHERE synced = TRUE AND file_path != ''");
    while (stmt.step()) {
      auto id = read_text(cell_at(stmt, 0));
      auto path = read_text(cell_at(stmt, 1));
      rows.emplace_back(id.is_value() ? id.value : std::string(), path.is_value() ? path.value : std::string());
    }
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to fetch synced screenshots: ") + e.what());
  }
  std::int64_t count = 0;
  for (const auto& [id, path] : rows)
    if (delete_synced_screenshot_file(pool, dir, id, path)) ++count;
  return count;
}

ordered_json screenshot_upload_data(db::Pool& pool, const std::filesystem::path& dir, std::string_view screenshot_id) {
  auto rows = collect_rows(pool,
                           "SELECT file_path, monitor_count, open_windows, session_id, timer_id, capture_time, "
                           "key_presses, mouse_clicks, mouse_scrolls FROM screenshots WHERE id = ?",
                           std::string(screenshot_id), "DB error: ");
  if (rows.empty()) throw CommandError(fmt::format("Screenshot {} not found", screenshot_id));
  const Row& row = rows.front();
  auto path = read_text(row[0]);
  if (!path.is_value())
    throw CommandError(missing_value_error(path));
  std::string error;
  auto bytes = read_screenshot_file(dir, path.value, error);
  auto monitor_count = read_i32(row[1]);
  ordered_json out = ordered_json::object();
  if (!bytes) throw CommandError("Failed to read screenshot file: " + error);
  out["file_data_base64"] = base64_encode(*bytes);
  out["file_name"] = path_file_name(path.value).value_or("screenshot.webp");
  out["format"] = path_extension(path.value).value_or("webp");
  out["monitor_count"] = monitor_count.is_value() ? monitor_count.value : 1;
  out["open_windows"] = parse_window_titles(row[2]).value_or(ordered_json::array());
  out["session_id"] = text_or_null(row[3]);
  out["timer_id"] = text_or_null(row[4]);
  out["capture_time"] = text_or_null(row[5]);
  out["key_presses"] = i64_or_zero(row[6]);
  out["mouse_clicks"] = i64_or_zero(row[7]);
  out["mouse_scrolls"] = i64_or_zero(row[8]);
  return out;
}

}  // namespace tarnu::records
