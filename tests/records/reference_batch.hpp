#pragma once
// The upload batch read literally: every queued row fetched and sorted in one statement,
// collected before the first is looked at, then examined one by one with the back-off test
// in C++. Kept as the yardstick for the paged form (equivalence test and benchmark).
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db_pool.hpp"
#include "records/retry.hpp"
#include "records/row_reading.hpp"
#include "records/screenshot_files.hpp"
#include "records/upload_queue.hpp"

namespace tarnu::testing {

inline nlohmann::ordered_json reference_unsynced_batch(core::db::Pool& pool, const std::filesystem::path& dir,
                                                       const records::Clock& clock) {
  using namespace records;
  std::vector<Row> rows;
  {
    auto lease = pool.acquire();
    auto stmt = lease->prepare(
        "SELECT id, file_path, monitor_count, open_windows, session_id, timer_id, capture_time, key_presses, "
        "mouse_clicks, mouse_scrolls, retry_count, last_retry_at, capture_group_id, monitor_index, monitor_name "
        "FROM screenshots WHERE synced = FALSE AND (retry_count IS NULL OR retry_count < 30) AND timer_id IS NOT "
        "NULL AND timer_id != '' ORDER BY capture_time ASC");
    while (stmt.step()) rows.push_back(row_of(stmt));
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Row& row : rows) {
    if (items.size() >= kMaxBatchItems) break;
    auto id = read_text(row[kBatchId]);
    if (!id.is_value()) continue;
    auto rc = read_i32(row[kBatchRetryCount]);
    auto last = read_text(row[kBatchLastRetryAt]);
    if (last.is_value() && !is_retry_due(last.value, rc.is_value() ? rc.value : 0, clock())) continue;
    auto path = read_text(row[kBatchFilePath]);
    if (!path.is_value()) continue;
    std::string error;
    auto bytes = read_screenshot_file(dir, path.value, error);
    if (!bytes) {
      try {
        record_upload_failure(pool, id.value, clock());
      } catch (const std::exception&) {
      }
      continue;
    }
    items.push_back(batch_item(row, id.value, path.value, *bytes));
  }
  return items;
}

}  // namespace tarnu::testing
