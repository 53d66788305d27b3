#include "records/upload_queue.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "core/db_connection.hpp"
#include "core/db_settings.hpp"
#include "core/db_transaction.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"
#include "records/records_schema.hpp"
#include "records/screenshot_files.hpp"

namespace tarnu::records {

using ordered_json = nlohmann::ordered_json;

namespace {

// The queue is read in two parts, each through its own partial index, and merged here:
//  - rows with no stored due time, in capture order, each tested by tarnu_retry_due: rows that
//    never failed, and rows whose failure time, retry count or id is not in the form the
//    schema's trigger reads (a hand-edited time, say), so that only the C++ test can tell
//    when they are due. A row whose id cannot be read is let through whatever its retry
//    state, so that it is reported just as when every row is fetched;
//  - failed rows whose stored due time has come, sought by that time, so rows still waiting
//    in back-off are never visited, however many there are.
// Both statements yield keys only; the rows of a page are then read by rowid. When more failed
// rows are due than BatchOptions::due_at_once, sorting them would cost more than walking the
// queue in capture order, and the page is read that way instead.
//
// Why compare_cells re-implements SQLite's ordering: the due rows come sorted by due time, not
// in the queue's order, so the two key lists are merged here, and the last key of each page is
// the cursor from which the next page's SQL goes on in SQLite's order. Should the merge order
// any two keys otherwise than SQLite does (a NULL, a number stored as text, a blob), a page
// would skip or repeat rows; merging in SQL instead would need temporary tables, each with a
// page cache of its own, on every call.

constexpr std::string_view kKeyColumnsSql =
    "SELECT capture_time, id, last_retry_at, retry_count, rowid FROM screenshots ";

// The order of the queue's index (capture_time, id, last_retry_at, retry_count) with the
// rowid: unique, so each page starts right after the last row of the previous one.
constexpr std::string_view kKeyOrder =
    "ORDER BY capture_time ASC, id ASC, last_retry_at ASC, retry_count ASC, rowid ASC ";
constexpr int kKeyColumns = 5;
constexpr int kKeyRowid = 4;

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

std::string part_sql(BatchPart part, bool with_cursor) {
  std::string sql = std::string(kKeyColumnsSql) + std::string(kUploadQueueFilter) + " ";
  switch (part) {
    case BatchPart::Fresh:
      sql +=
          "AND next_attempt_at IS NULL AND (tarnu_retry_due(last_retry_at, retry_count) OR tarnu_unreadable_text(id)) ";
      break;
    case BatchPart::Due: sql += "AND next_attempt_at IS NOT NULL AND next_attempt_at <= tarnu_now_ns() "; break;
    case BatchPart::Queue:
      sql +=
          "AND (CASE WHEN next_attempt_at IS NULL THEN tarnu_retry_due(last_retry_at, retry_count) OR "
          "tarnu_unreadable_text(id) ELSE next_attempt_at <= tarnu_now_ns() END) ";
      break;
    // ?10: a JSON array of the ids already offered. A row whose id is NULL is still met (and
    // reported) as in the other parts.
    case BatchPart::Every: sql += "AND (id IS NULL OR id NOT IN (SELECT value FROM json_each(?10))) "; break;
  }
  // Whose rows, and which of them cannot be sent yet: ?7 the user (NULL: nobody's), ?9 whether
  // the rows without a user come too, ?8 a JSON array of timer ids whose rows are held back.
  // Tested in SQL, so held rows never take a place on a page and the rows behind them are reached.
  sql += "AND (user_id = ?7 OR (?9 AND user_id IS NULL)) AND timer_id NOT IN (SELECT value FROM json_each(?8)) ";
  if (with_cursor) sql += after_cursor();
  // The due rows come in the order of their due time and are sorted here.
  if (part != BatchPart::Due) sql += std::string(kKeyOrder);
  sql += "LIMIT ?1";
  return sql;
}

const std::string kPartSql[4][2] = {{part_sql(BatchPart::Fresh, false), part_sql(BatchPart::Fresh, true)},
                                    {part_sql(BatchPart::Due, false), part_sql(BatchPart::Due, true)},
                                    {part_sql(BatchPart::Queue, false), part_sql(BatchPart::Queue, true)},
                                    {part_sql(BatchPart::Every, false), part_sql(BatchPart::Every, true)}};

constexpr std::string_view kRowByRowid =
    "SELECT id, file_path, monitor_count, open_windows, session_id, timer_id, capture_time, key_presses, "
    "mouse_clicks, mouse_scrolls, retry_count, last_retry_at, capture_group_id, monitor_index, monitor_name, "
    "rowid FROM screenshots WHERE rowid = ?";

// SQLite's order of two values under the BINARY collation: NULL, then numbers (integers and
// reals compared by value), then text, then blobs, bytes compared as unsigned.
int compare_cells(const Cell& a, const Cell& b) {
  auto rank = [](const Cell& c) {
    switch (c.type) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return 1;
      case SQLITE_TEXT: return 2;
      default: return 3;
    }
  };
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.integer < b.integer ? -1 : a.integer > b.integer;
    // long double holds every 64-bit integer exactly on this platform.
    const long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.integer) : a.real;
    const long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.integer) : b.real;
    return x < y ? -1 : x > y;
  }
  const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
  if (int c = n == 0 ? 0 : std::memcmp(a.bytes.data(), b.bytes.data(), n); c != 0) return c < 0 ? -1 : 1;
  return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size();
}

bool key_less(const Row& a, const Row& b) {
  for (std::size_t k = 0; k < kKeyColumns; ++k)
    if (int c = compare_cells(a[k], b[k]); c != 0) return c < 0;
  return false;
}

void bind_cell(core::db::Statement& stmt, int index, const Cell& c) {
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
  item["file_data_base64"] = common::base64_encode(file_bytes);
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

const std::string& batch_page_sql(BatchPart part, bool after_cursor) {
  return kPartSql[static_cast<int>(part)][after_cursor ? 1 : 0];
}

void record_upload_failure(core::db::Pool& pool, std::string_view screenshot_id, common::UtcTime now) {
  auto lease = pool.acquire();
  auto stmt = lease->prepare(kRecordFailure);
  stmt.bind(1, common::format_utc(now));
  stmt.bind(2, screenshot_id);
  stmt.step();
}

void record_upload_failures(core::db::Pool& pool, const std::vector<std::string>& screenshot_ids, common::UtcTime now) {
  if (screenshot_ids.empty()) return;
  auto lease = pool.acquire();
  core::db::Transaction tx(*lease, core::db::Begin::Immediate);
  auto stmt = lease->prepare(kRecordFailure);
  const std::string stamp = common::format_utc(now);
  for (const auto& id : screenshot_ids) {
    stmt.reset();
    stmt.bind(1, stamp);
    stmt.bind(2, id);
    stmt.step();
  }
  tx.commit();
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
  std::vector<std::string> unreadable_files;                     // ids whose failures are recorded
  std::vector<std::string> file_details;                         // "{id}: failed to read file {path}: {error}"
};

std::string named_rows(const std::vector<std::string>& details, std::size_t count) {
  std::string out;
  for (const auto& d : details) out += (out.empty() ? "" : "; ") + d;
  if (count > details.size()) out += fmt::format("; and {} more", count - details.size());
  return out;
}

void log_skipped(const Skipped& s, bool stopped) {
  if (s.bad_ids == 1) TLOG_WARN(core::log::kMain, "Skipping screenshot row with unreadable id: {}", s.first_id_error);
  else if (s.bad_ids > 1)
    TLOG_WARN(core::log::kMain, "Skipping {} screenshot rows with unreadable id, the first: {}", s.bad_ids,
              s.first_id_error);
  if (s.bad_paths == 1) {
    TLOG_WARN(core::log::kMain, "Skipping screenshot {} with unreadable file_path: {}", s.path_errors.front().first,
              s.path_errors.front().second);
  } else if (s.bad_paths > 1) {
    std::vector<std::string> named;
    for (const auto& [id, error] : s.path_errors) named.push_back(id + ": " + error);
    TLOG_WARN(core::log::kMain, "Skipping {} screenshots with unreadable file_path: {}", s.bad_paths,
              named_rows(named, s.bad_paths));
  }
  const std::size_t files = s.unreadable_files.size();
  const char* rest = stopped ? " (as many as one call takes; later calls go on)" : "";
  if (files == 1) TLOG_WARN(core::log::kMain, "Skipping screenshot {}{}", s.file_details.front(), rest);
  else if (files > 1)
    TLOG_WARN(core::log::kMain, "Skipping {} screenshots whose files could not be read: {}{}", files,
              named_rows(s.file_details, files), rest);
}

}  // namespace

ordered_json unsynced_screenshot_batch(core::db::Pool& pool, const std::filesystem::path& dir,
                                       const BatchOptions& options) {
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

  const std::string held = nlohmann::json(options.held_timer_ids).dump();
  const std::string offered = nlohmann::json(options.offered_ids).dump();
  std::optional<Row> cursor;  // the key (capture_time, id, last_retry_at, retry_count, rowid) ending the previous page
  for (bool more = true; more;) {
    std::vector<Row> page;
    {
      // The connection is held for one page only: other commands get their turn between pages.
      auto lease = pool.acquire();
      auto keys_of = [&](BatchPart part, std::size_t limit) {
        auto stmt = lease->prepare(batch_page_sql(part, cursor.has_value()));
        stmt.bind(1, static_cast<std::int64_t>(limit));
        stmt.bind(7, options.user_id);
        stmt.bind(8, std::string_view(held));
        stmt.bind(9, static_cast<std::int64_t>(options.unowned_too ? 1 : 0));
        if (part == BatchPart::Every) stmt.bind(10, std::string_view(offered));
        if (cursor)
          for (int k = 0; k < kKeyColumns; ++k) bind_cell(stmt, k + 2, (*cursor)[static_cast<std::size_t>(k)]);
        std::vector<Row> keys;
        while (stmt.step()) keys.push_back(row_of(stmt));
        return keys;
      };
      // One snapshot for the statements of the page: a row whose retry state another process
      // changes meanwhile is in exactly one of the two parts.
      core::db::Transaction snapshot(*lease);
      std::vector<Row> keys;
      if (options.past_backoff) {
        keys = keys_of(BatchPart::Every, page_rows);
      } else if (std::vector<Row> due = keys_of(BatchPart::Due, options.due_at_once + 1);
                 due.size() > options.due_at_once) {
        keys = keys_of(BatchPart::Queue, page_rows);
      } else {
        std::vector<Row> fresh = keys_of(BatchPart::Fresh, page_rows);
        std::sort(due.begin(), due.end(), key_less);
        keys.reserve(std::min(page_rows, fresh.size() + due.size()));
        auto f = fresh.begin(), d = due.begin();
        while (keys.size() < page_rows && (f != fresh.end() || d != due.end())) {
          if (d == due.end() || (f != fresh.end() && key_less(*f, *d))) keys.push_back(std::move(*f++));
          else keys.push_back(std::move(*d++));
        }
      }
      more = keys.size() == page_rows;
      if (more) cursor = keys.back();
      auto by_rowid = lease->prepare(kRowByRowid);
      for (const Row& key : keys) {
        by_rowid.reset();
        by_rowid.bind(1, key[kKeyRowid].integer);
        if (by_rowid.step()) page.push_back(row_of(by_rowid));
      }
      snapshot.commit();
    }
    for (const Row& row : page)
      if (!examine(row)) {
        more = false;
        break;
      }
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

std::int64_t pending_screenshot_count(core::db::Pool& pool, std::string_view user_id) {
  auto lease = pool.acquire();
  auto stmt = lease->prepare("SELECT count(*) FROM screenshots " + std::string(kUploadQueueFilter) +
                             " AND user_id = ?");
  stmt.bind(1, user_id);
  return stmt.step() ? stmt.column_int64(0) : 0;
}

const std::string_view kUnownedTimersSql =
    "SELECT timer_id, strftime('%Y-%m-%dT%H:%M:%fZ', MIN(julianday(capture_time))), "
    "strftime('%Y-%m-%dT%H:%M:%fZ', MAX(julianday(capture_time))) FROM screenshots "
    "WHERE user_id IS NULL AND synced = FALSE AND timer_id IS NOT NULL AND timer_id != '' "
    "GROUP BY timer_id ORDER BY timer_id";

nlohmann::ordered_json unowned_screenshot_timers(core::db::Pool& pool) {
  auto lease = pool.acquire();
  auto stmt = lease->prepare(kUnownedTimersSql);
  auto text_or_null = [&](int col) -> nlohmann::ordered_json {
    auto r = read_text(cell_at(stmt, col));
    return r.is_value() ? nlohmann::ordered_json(r.value) : nlohmann::ordered_json(nullptr);
  };
  auto out = nlohmann::ordered_json::array();
  while (stmt.step()) {
    auto timer = read_text(cell_at(stmt, 0));
    // A timer id that is not valid text cannot be named to the backend or claimed by it.
    if (!timer.is_value()) continue;
    out.push_back({{"timer_id", timer.value}, {"first_capture", text_or_null(1)}, {"last_capture", text_or_null(2)}});
  }
  return out;
}

void mark_screenshot_synced(core::db::Pool& pool, const std::filesystem::path& dir, std::string_view screenshot_id,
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
    throw core::db::DataError(std::string("Failed to fetch screenshot path: ") + e.what());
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
      auto stmt = lease->prepare(
          "UPDATE screenshots SET synced = TRUE, retry_count = 0, last_retry_at = NULL WHERE id = ?");
      stmt.bind(1, screenshot_id);
      stmt.step();
    }
  } catch (const std::exception& e) {
    throw core::db::DataError(std::string("Failed to mark screenshot as synced: ") + e.what());
  }
  if (path) delete_synced_screenshot_file(pool, dir, screenshot_id, *path);
}

std::int64_t cleanup_synced_screenshot_files(core::db::Pool& pool, const std::filesystem::path& dir) {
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
    throw core::db::DataError(std::string("Failed to fetch synced screenshots: ") + e.what());
  }
  std::int64_t count = 0;
  for (const auto& [id, path] : rows)
    if (delete_synced_screenshot_file(pool, dir, id, path)) ++count;
  return count;
}

ordered_json screenshot_upload_data(core::db::Pool& pool, const std::filesystem::path& dir,
                                    std::string_view screenshot_id) {
  auto rows = collect_rows(pool,
                           "SELECT file_path, monitor_count, open_windows, session_id, timer_id, capture_time, "
                           "key_presses, mouse_clicks, mouse_scrolls FROM screenshots WHERE id = ?",
                           std::string(screenshot_id), "DB error: ");
  if (rows.empty()) throw core::db::DataError(fmt::format("Screenshot {} not found", screenshot_id));
  const Row& row = rows.front();
  auto path = read_text(row[0]);
  if (!path.is_value()) throw core::db::DataError(missing_value_error(path));
  std::string error;
  auto bytes = read_screenshot_file(dir, path.value, error);
  auto monitor_count = read_i32(row[1]);
  ordered_json out = ordered_json::object();
  if (!bytes) throw core::db::DataError("Failed to read screenshot file: " + error);
  out["file_data_base64"] = common::base64_encode(*bytes);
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
