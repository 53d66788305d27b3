#pragma once
// The screenshot upload queue: the batch handed to the page, the outcome it reports back,
// the clean-up of synced files and the single-screenshot upload data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db_pool.hpp"
#include "records/retry.hpp"
#include "records/row_reading.hpp"

namespace tarnu::records {

// Column layout of the rows the batch examines (the same in every form of the query).
enum BatchColumn : int {
  kBatchId,
  kBatchFilePath,
  kBatchMonitorCount,
  kBatchOpenWindows,
  kBatchSessionId,
  kBatchTimerId,
  kBatchCaptureTime,
  kBatchKeyPresses,
  kBatchMouseClicks,
  kBatchMouseScrolls,
  kBatchRetryCount,
  kBatchLastRetryAt,
  kBatchCaptureGroupId,
  kBatchMonitorIndex,
  kBatchMonitorName,
  kBatchColumnCount
};

// One ScreenshotBatchItem from a row with the layout above, its id and path (read as text)
// and its file's bytes.
nlohmann::ordered_json batch_item(const Row& row, const std::string& id, std::string_view file_path,
                                  std::string_view file_bytes);

// The statements that read the keys (capture_time, id, last_retry_at, retry_count, rowid) of
// one page of due rows, the first page or the one after a cursor: the rows without a stored
// due time, in queue order; the failed rows whose stored due time has come, unordered; and the
// whole queue in its order, for when very many failed rows are due at once; and the whole queue
// in its order whatever the back-off, less the rows already offered (BatchOptions::past_backoff).
enum class BatchPart { Fresh, Due, Queue, Every };
const std::string& batch_page_sql(BatchPart part, bool after_cursor);

// Counts one failed upload attempt at `now`. Throws db::DbError.
void record_upload_failure(core::db::Pool& pool, std::string_view screenshot_id, common::UtcTime now);
// The same for many screenshots, in one transaction: all of them or none. Throws db::DbError.
void record_upload_failures(core::db::Pool& pool, const std::vector<std::string>& screenshot_ids, common::UtcTime now);

struct BatchOptions {
  std::size_t page_rows = 64;  // due rows fetched per connection hold
  // Unreadable files one call records; it ends with what it has at the next one. Each costs
  // file system calls and a failure record, so a backlog of them is worked through by
  // successive calls rather than by one long one.
  std::size_t max_failures = 1000;
  Clock clock = common::utc_now;  // failure times (the SQL due test has its own clock)
  // Failed rows due at once that a page still sorts; with more, it walks the queue in capture
  // order instead.
  std::size_t due_at_once = 512;
  // This user's rows (none: no user's), and the rows that have no user yet when `unowned_too`.
  // Another user's rows are never offered.
  std::optional<std::string> user_id;
  bool unowned_too = true;
  // Timers whose rows cannot be sent yet (started offline, not yet known to the backend): the
  // batch passes over their rows as if they were not queued.
  std::vector<std::string> held_timer_ids;
  // For a caller that sends each screenshot once, on a schedule of its own (the hand-over of a
  // signed-out user's work): the back-off of earlier failures holds no row back, and the rows it
  // has offered already (`offered_ids`) are passed over instead.
  bool past_backoff = false;
  std::vector<std::string> offered_ids;
};

// Up to 25 due, readable screenshots with a timer id, oldest capture first, of the options' user
// (or of nobody yet) and not of a held timer. The due test
// runs in SQL (the pool's connections need register_records_sql_functions), and the queue
// is paged through its partial index, so a call costs a few pages however long the queue
// is. A file that cannot be read counts as a failed attempt of its row; a call records all
// of these in one transaction after its last page, logs one line per kind of skipped row,
// and ends when it meets one more than `max_failures` of them. Throws db::DbError when a query fails.
nlohmann::ordered_json unsynced_screenshot_batch(core::db::Pool& pool, const std::filesystem::path& dir,
                                                 const BatchOptions& options = {});

// The unsent screenshots of `user_id` the queue still holds for upload (with a timer id and
// fewer failures than give a row up), due now or waiting out their back-off. Throws db::DbError.
std::int64_t pending_screenshot_count(core::db::Pool& pool, std::string_view user_id);

// The timers of the unsent screenshots that have no user yet, each with the earliest and latest
// capture time of those screenshots as UTC ISO-8601 texts (null where no capture time of the
// timer can be read), ordered by timer id: [{timer_id, first_capture, last_capture}]. The times
// are compared as instants, so rows written with different offsets order correctly. Throws
// db::DbError.
nlohmann::ordered_json unowned_screenshot_timers(core::db::Pool& pool);

// The statement of the listing above and that of the claim (claim_screenshots_of_timers,
// screenshot_rows.hpp), for their query plans.
extern const std::string_view kClaimUnownedSql;
extern const std::string_view kUnownedTimersSql;

// Marks a screenshot synced (with the backend's id when `remote_id` is given and
// `set_remote` is true) and deletes its file. Throws db::DataError with the command's texts.
void mark_screenshot_synced(core::db::Pool& pool, const std::filesystem::path& dir, std::string_view screenshot_id,
                            bool set_remote, const std::optional<std::string>& remote_id);

// Deletes the files of synced screenshots that still have one; the number deleted.
std::int64_t cleanup_synced_screenshot_files(core::db::Pool& pool, const std::filesystem::path& dir);

// The ScreenshotUploadData of one screenshot. Throws db::DataError with the command's texts.
nlohmann::ordered_json screenshot_upload_data(core::db::Pool& pool, const std::filesystem::path& dir,
                                              std::string_view screenshot_id);

}  // namespace tarnu::records
