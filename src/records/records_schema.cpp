#include "records/records_schema.hpp"

#include "core/db_connection.hpp"
#include "core/logging.hpp"

namespace tarnu::records {

// SQLite stores each creating statement in the file as written, so these texts are kept
// to the character, line breaks and indentation included.
const std::string_view kCreateSessions =
    "\n        CREATE TABLE IF NOT EXISTS sessions ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            start_time TEXT NOT NULL,"
    "\n            end_time TEXT NULL,"
    "\n            key_press_count INTEGER,"
    "\n            mouse_click_count INTEGER,"
    "\n            synced BOOLEAN DEFAULT FALSE"
    "\n        );\n        ";

const std::string_view kCreateScreenshots =
    "\n        CREATE TABLE IF NOT EXISTS screenshots ("
    "\n            id TEXT PRIMARY KEY,"
    "\n            session_id TEXT,"
    "\n            capture_time TEXT NOT NULL,"
    "\n            file_path TEXT NOT NULL,"
    "\n            image_url TEXT,"
    "\n            monitor_count INTEGER,"
    "\n            capture_group_id TEXT,"
    "\n            monitor_index INTEGER,"
    "\n            monitor_name TEXT,"
    "\n            open_windows TEXT,"
    "\n            timer_id TEXT,"
    "\n            key_presses INTEGER DEFAULT 0,"
    "\n            mouse_clicks INTEGER DEFAULT 0,"
    "\n            mouse_scrolls INTEGER DEFAULT 0,"
    "\n            synced BOOLEAN DEFAULT FALSE,"
    "\n            retry_count INTEGER DEFAULT 0,"
    "\n            last_retry_at TEXT,"
    "\n            FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE SET NULL,"
    "\n            FOREIGN KEY (timer_id) REFERENCES timers(id) ON DELETE SET NULL"
    "\n        );\n        ";

// The user a screenshot was taken for: it is uploaded only under that user's session.
const std::string_view kAddScreenshotUser = "ALTER TABLE screenshots ADD COLUMN user_id TEXT";

const std::array<std::string_view, 11> kMigrations = {
    "ALTER TABLE screenshots ADD COLUMN key_presses INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN mouse_clicks INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN mouse_scrolls INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN remote_id TEXT",
    "ALTER TABLE screenshots ADD COLUMN retry_count INTEGER DEFAULT 0",
    "ALTER TABLE screenshots ADD COLUMN last_retry_at TEXT",
    "ALTER TABLE screenshots ADD COLUMN capture_group_id TEXT",
    "ALTER TABLE screenshots ADD COLUMN monitor_index INTEGER",
    "ALTER TABLE screenshots ADD COLUMN monitor_name TEXT",
    "ALTER TABLE screenshots ADD COLUMN next_attempt_at INTEGER",
    kAddScreenshotUser,
};

// The last moment the program is known to have run a session, refreshed by the session's timer
// task while it lives: a session left open by a killed run is closed at it. A column of its own,
// so that end_time keeps meaning the moment the person stopped (or the best known one).
const std::string_view kAddSessionLastAlive = "ALTER TABLE sessions ADD COLUMN last_alive_at TEXT";

// Only the rows still waiting for upload, in capture order: the batch pages through this
// instead of sorting the whole table. The filter is term for term the batch query's, and the
// index carries the columns of the back-off test, so rows still waiting are passed over
// without reading the table.
const std::string kCreateUploadQueueIndex =
    "CREATE INDEX IF NOT EXISTS idx_screenshots_upload_queue ON screenshots "
    "(capture_time, id, last_retry_at, retry_count) " +
    std::string(kUploadQueueFilter);

namespace {

// The moment a failed row may be offered again, in nanoseconds since the epoch, or NULL when
// the row must be looked at by the batch itself: it never failed, its failure time is not
// the plain RFC 3339 text the program writes (hand-written, or outside 1700-2200), or its id
// is not plain ASCII text (the batch reports such rows whatever their retry state). Built-in
// SQL only, so the triggers work for every program that writes the file (the sqlite3 shell
// included). The date is checked by a round trip through SQLite's calendar, which turns
// 30 February or 24:00 into another text; a leap second does not parse and stays NULL.
// `row` is "NEW." in a trigger and empty over the table.
std::string next_attempt_expr(const std::string& row) {
  const std::string t = row + "last_retry_at", c = row + "retry_count", i = row + "id";
  const std::string zulu = "substr(" + t + ", -1) IN ('Z', 'z')";
  const std::string date = "(substr(" + t + ", 1, 10) || ' ' || substr(" + t + ", 12, 8))";
  auto fraction_ok = [&](int zone_len) {
    const std::string mid = "substr(" + t + ", 20, length(" + t + ") - " + std::to_string(19 + zone_len) + ")";
    return "(" + mid + " = '' OR (" + mid + " GLOB '.[0-9]*' AND substr(" + mid + ", 2) NOT GLOB '*[^0-9]*'))";
  };
  const std::string offset_secs = "(CASE WHEN " + zulu + " THEN 0 ELSE (CASE substr(" + t +
                                  ", -6, 1) WHEN '-' THEN -1 ELSE 1 END) * (CAST(substr(" + t +
                                  ", -5, 2) AS INTEGER) * 3600 + CAST(substr(" + t + ", -2) AS INTEGER) * 60) END)";
  const std::string delay_secs = "(CASE WHEN typeof(" + c + ") = 'integer' AND " + c +
                                 " BETWEEN 6 AND 2147483647 THEN 1800 WHEN typeof(" + c + ") = 'integer' AND " + c +
                                 " BETWEEN 1 AND 5 THEN 30 << " + c + " ELSE 30 END)";
  const std::string nanos = "(CASE WHEN substr(" + t + ", 20, 1) = '.' THEN CAST(substr(substr(" + t + ", 21, length(" +
                            t + ") - 20 - (CASE WHEN " + zulu +
                            " THEN 1 ELSE 6 END)) || '000000000', 1, 9) AS INTEGER) ELSE 0 END)";
  // The cheap tests first: most rows never failed, and their time is NULL.
  return "(CASE WHEN typeof(" + t + ") = 'text' AND typeof(" + i + ") = 'text' AND length(" + i + ") = length(CAST(" +
         i + " AS BLOB)) AND " + i + " NOT GLOB '*[^ -~]*' AND length(" + t + ") = length(CAST(" + t +
         " AS BLOB)) AND " + t +
         " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][Tt ][0-9][0-9]:[0-9][0-9]:[0-9][0-9]*' AND substr(" + t +
         ", 1, 4) BETWEEN '1700' AND '2200' AND ((" + zulu + " AND " + fraction_ok(1) + ") OR ((substr(" + t +
         ", -6) GLOB '[+-][01][0-9]:[0-5][0-9]' OR substr(" + t + ", -6) GLOB '[+-]2[0-3]:[0-5][0-9]') AND " +
         fraction_ok(6) + ")) AND strftime('%Y-%m-%d %H:%M:%S', CAST(strftime('%s', " + date +
         ") AS INTEGER), 'unixepoch') = " + date + " THEN (CAST(strftime('%s', " + date + ") AS INTEGER) - " +
         offset_secs + " + " + delay_secs + ") * 1000000000 + " + nanos + " END)";
}

const std::string kNextAttemptNew = next_attempt_expr("NEW.");
const std::string kNextAttemptRow = next_attempt_expr("");

}  // namespace

// Keeping next_attempt_at right is the database's job, not each writer's: any statement that
// inserts a row or changes its id or retry columns (the program, its tests, the sqlite3 shell,
// an older build) gets it recomputed. The trigger names carry the rule's version: a changed
// rule gets new names, and with them a fresh fill.
const std::string kCreateNextAttemptOnInsert =
    "CREATE TRIGGER IF NOT EXISTS screenshots_next_attempt_v1_insert AFTER INSERT ON screenshots WHEN "
    "NEW.next_attempt_at IS NOT " +
    kNextAttemptNew + " BEGIN UPDATE screenshots SET next_attempt_at = " + kNextAttemptRow +
    " WHERE rowid = NEW.rowid; END";
const std::string kCreateNextAttemptOnUpdate =
    "CREATE TRIGGER IF NOT EXISTS screenshots_next_attempt_v1_update AFTER UPDATE OF id, retry_count, "
    "last_retry_at, next_attempt_at ON screenshots WHEN NEW.next_attempt_at IS NOT " +
    kNextAttemptNew + " BEGIN UPDATE screenshots SET next_attempt_at = " + kNextAttemptRow +
    " WHERE rowid = NEW.rowid; END";
// Fills the column for the rows written before the triggers existed; a no-op once they do.
const std::string kFillNextAttempt = "UPDATE screenshots SET next_attempt_at = " + kNextAttemptRow +
                                     " WHERE NOT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = "
                                     "'screenshots_next_attempt_v1_update') AND next_attempt_at IS NOT " +
                                     kNextAttemptRow;

// The queue split by retry state: rows that never failed (or whose due time only the batch
// can tell) in capture order, and failed rows by the moment they are due. Neither makes the
// batch visit rows that are still waiting.
const std::string kCreateUploadFreshIndex =
    "CREATE INDEX IF NOT EXISTS idx_screenshots_upload_fresh ON screenshots "
    "(capture_time, id, last_retry_at, retry_count) " +
    std::string(kUploadQueueFilter) + " AND next_attempt_at IS NULL";
const std::string kCreateUploadDueIndex =
    "CREATE INDEX IF NOT EXISTS idx_screenshots_upload_due ON screenshots "
    "(next_attempt_at, capture_time, id, last_retry_at, retry_count) " +
    std::string(kUploadQueueFilter) + " AND next_attempt_at IS NOT NULL";

// The screenshots that have no user yet, by timer: every sync run lists and claims them, and
// without this it would read the whole table (rows stay after upload) to find none, as on any
// database made after screenshots recorded their user.
const std::string_view kCreateUnownedIndex =
    "CREATE INDEX IF NOT EXISTS idx_screenshots_unowned ON screenshots (timer_id) WHERE user_id IS NULL";

std::string fill_screenshot_users_sql(const TimerUsers& users) {
  return "UPDATE screenshots SET user_id = (" + std::string(users.user_of_row_timer) +
         ") WHERE user_id IS NULL AND timer_id IS NOT NULL AND timer_id IN (" + std::string(users.timers_with_user) +
         ")";
}

void create_records_tables(const core::db::Executor& exec, bool announce, const TimerUsers& users) {
  exec(kCreateSessions);
  if (announce) TLOG_INFO(core::log::kMain, "Table 'sessions' ensured.");
  exec(kCreateScreenshots);
  if (announce) TLOG_INFO(core::log::kMain, "Table 'screenshots' ensured.");
  bool users_added = false;
  for (auto migration : kMigrations) {
    try {
      exec(migration);
      if (migration == kAddScreenshotUser) users_added = true;
    } catch (const core::db::DbError& e) {
      if (core::db::is_duplicate_column(e.what())) continue;
      TLOG_ERROR(core::log::kMain, "Failed screenshots schema migration ({}): {}", migration, e.what());
      throw;
    }
  }
  try {
    exec(kAddSessionLastAlive);
  } catch (const core::db::DbError& e) {
    if (!core::db::is_duplicate_column(e.what())) {
      TLOG_ERROR(core::log::kMain, "Failed sessions schema migration ({}): {}", kAddSessionLastAlive, e.what());
      throw;
    }
  }
  // Once, when the column arrives. Should this fail or the program stop before it, the rows
  // keep NULL and are still claimed by their timer's user (the claim reads the same mirror).
  if (users_added) {
    try {
      exec(fill_screenshot_users_sql(users));
    } catch (const core::db::DbError& e) {
      TLOG_WARN(core::log::kMain, "Failed to give earlier screenshots their user: {}", e.what());
    }
  }
  // The next-attempt triggers and the indexes only speed up the upload queue, which works
  // without them (a NULL next_attempt_at makes the batch test the row itself): their failure
  // is logged and the set-up stands. The fill and the triggers go in one transaction, sent as
  // one script (so on one connection), and no write can fall between them.
  try {
    exec("BEGIN IMMEDIATE; " + kFillNextAttempt + "; " + kCreateNextAttemptOnInsert + "; " +
         kCreateNextAttemptOnUpdate + "; COMMIT;");
  } catch (const core::db::DbError& e) {
    TLOG_WARN(core::log::kMain, "Failed to set up the upload retry times: {}", e.what());
    try {
      exec("ROLLBACK");  // the script stopped inside its transaction
    } catch (const core::db::DbError&) {
    }
  }
  for (std::string_view index : {std::string_view(kCreateUploadQueueIndex), std::string_view(kCreateUploadFreshIndex),
                                 std::string_view(kCreateUploadDueIndex), kCreateUnownedIndex}) {
    try {
      exec(index);
    } catch (const core::db::DbError& e) {
      TLOG_WARN(core::log::kMain, "Failed to create the upload queue index: {}", e.what());
    }
  }
}

}  // namespace tarnu::records
