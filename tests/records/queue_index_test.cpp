// The upload queue's schema: its indexes come with the schema, also on a database from before
// the retry columns existed, and creating the schema again leaves them as they are; the stored
// next-attempt time is exactly the back-off rule's, or left to the batch, whoever writes.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/database_schema.hpp"
#include "core/schema.hpp"
#include "records/records_schema.hpp"
#include "records/retry.hpp"
#include "records/row_reading.hpp"
#include "records/upload_queue.hpp"
#include "support/test_support.hpp"

namespace tarnu::testing {
namespace {

std::string index_sql(core::db::Pool& pool, const std::string& name = "idx_screenshots_upload_queue") {
  auto lease = pool.acquire();
  auto stmt = lease->prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?");
  stmt.bind(1, name);
  return stmt.step() ? stmt.column_text(0) : std::string("<none>");
}

std::string scalar(core::db::Pool& pool, const std::string& sql) {
  auto lease = pool.acquire();
  auto stmt = lease->prepare(sql);
  if (!stmt.step()) return "<no row>";
  return stmt.is_null(0) ? "NULL" : stmt.column_text(0);
}

TEST(QueueIndex, CreatedAfterTheMigrationsOnAnOldDatabase) {
  TempDir dir;
  std::string url = "sqlite:" + (dir.path() / "old.db").string() + "?mode=rwc";
  {
    auto old = core::db::Pool::connect(core::db::PoolSettings{}, url);
    old->execute(
        "CREATE TABLE screenshots (id TEXT PRIMARY KEY, session_id TEXT, capture_time TEXT NOT NULL, "
        "file_path TEXT NOT NULL, image_url TEXT, monitor_count INTEGER, open_windows TEXT, timer_id TEXT, "
        "synced BOOLEAN DEFAULT FALSE)");
    old->execute("INSERT INTO screenshots (id, capture_time, file_path, timer_id) VALUES ('a', 't', '/f', 'tm')");
  }
  auto pool = app::setup_database(core::db::PoolSettings{}, url);
  EXPECT_EQ(index_sql(*pool), std::string(records::kCreateUploadQueueIndex).replace(0, 26, "CREATE INDEX"));
  EXPECT_EQ(index_sql(*pool, "idx_screenshots_upload_fresh"),
            std::string(records::kCreateUploadFreshIndex).replace(0, 26, "CREATE INDEX"));
  EXPECT_EQ(index_sql(*pool, "idx_screenshots_upload_due"),
            std::string(records::kCreateUploadDueIndex).replace(0, 26, "CREATE INDEX"));
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), "2");
  // A failure recorded before the triggers existed is filled in by the next start.
  pool->execute("DROP TRIGGER screenshots_next_attempt_v1_update");
  pool->execute("UPDATE screenshots SET retry_count = 1, last_retry_at = '2026-03-01T12:00:00+00:00'");
  EXPECT_EQ(scalar(*pool, "SELECT quote(next_attempt_at) FROM screenshots"), "NULL");
  core::db::create_schema([&](std::string_view sql) { pool->execute(sql); }, app::schema_parts());  // a second start
  EXPECT_EQ(scalar(*pool, "SELECT next_attempt_at FROM screenshots"), "1772366460000000000");       // 12:01:00
  EXPECT_EQ(scalar(*pool,
                   "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_screenshots_upload_%' OR name "
                   "LIKE 'screenshots_next_attempt_%'"),
            "5");
  // Once the triggers are in place a start neither fills nor changes anything.
  pool->execute("UPDATE screenshots SET next_attempt_at = 5");  // corrected by the trigger at once
  EXPECT_EQ(scalar(*pool, "SELECT next_attempt_at FROM screenshots"), "1772366460000000000");
}

// Every writer goes through the triggers: a failure record, a writer that sets the column
// itself, the remap's reset, a mark, an id changed to one the batch must report.
TEST(QueueIndex, NextAttemptFollowsEveryWriter) {
  TempDir dir;
  auto pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir.path() / "t.db").string() + "?mode=rwc");
  pool->execute("INSERT INTO timers (id) VALUES ('tm')");
  pool->execute("INSERT INTO screenshots (id, capture_time, file_path, timer_id) VALUES ('s', 't', '/f', 'tm')");
  auto next = [&] { return scalar(*pool, "SELECT quote(next_attempt_at) FROM screenshots"); };
  EXPECT_EQ(next(), "NULL");
  common::UtcTime at = *common::parse_rfc3339("2026-03-01T12:00:00.123456789+00:00");
  records::record_upload_failure(*pool, "s", at);  // count 1: 60 s
  const std::string after_one = std::to_string((at + std::chrono::seconds(60)).time_since_epoch().count());
  EXPECT_EQ(next(), after_one);
  records::record_upload_failure(*pool, "s", at);  // count 2: 120 s
  EXPECT_EQ(next(), std::to_string((at + std::chrono::seconds(120)).time_since_epoch().count()));
  pool->execute("UPDATE screenshots SET next_attempt_at = 0");
  EXPECT_EQ(next(), std::to_string((at + std::chrono::seconds(120)).time_since_epoch().count()));
  pool->execute("UPDATE screenshots SET id = 'é'");  // not plain ASCII: the batch looks at it itself
  EXPECT_EQ(next(), "NULL");
  pool->execute("UPDATE screenshots SET id = 's', retry_count = 1");
  EXPECT_EQ(next(), after_one);
  pool->execute("UPDATE screenshots SET timer_id = 'tm', retry_count = 0, last_retry_at = NULL WHERE timer_id = 'tm'");
  EXPECT_EQ(next(), "NULL");
  pool->execute(
      "INSERT OR REPLACE INTO screenshots (id, capture_time, file_path, retry_count, last_retry_at, "
      "next_attempt_at) VALUES ('s', 't', '/f', 6, '2026-03-01T12:00:00Z', 7)");
  EXPECT_EQ(next(), "1772368200000000000");  // 12:30:00
  pool->execute("UPDATE screenshots SET synced = TRUE, retry_count = 0, last_retry_at = NULL");
  EXPECT_EQ(next(), "NULL");
}

// Failure times and counts of every kind, stored by SQL: the stored time is exactly the last
// failure plus the back-off of the count (as the C++ test reads both), or NULL, and NULL is
// required where the C++ test finds no time or the id cannot be read. The program's own
// texts, and the plain variants of them, are always stored.
TEST(QueueIndex, NextAttemptIsTheBackOffRuleOrLeftToTheBatch) {
  TempDir dir;
  auto pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir.path() / "t.db").string() + "?mode=rwc");
  pool->execute("PRAGMA synchronous=OFF");
  const common::UtcTime base = *common::parse_rfc3339("2026-03-01T12:00:00+00:00");
  struct Time {
    std::string sql;
    bool stored;  // must get a stored time (with a plain id)
  };
  std::vector<Time> times;
  for (auto ns : {0LL, 5000000LL, 123456000LL, 1LL, 999999999LL})
    times.push_back({"'" + common::format_utc(base + std::chrono::nanoseconds(ns)) + "'", true});
  for (const char* t : {"'2026-03-01T12:00:00Z'", "'2026-03-01t12:00:00z'", "'2026-03-01 12:00:00+05:30'",
                        "'2026-03-01T12:00:00-08:00'", "'2026-03-01T00:10:00+23:59'", "'2026-03-01T12:00:00-00:00'",
                        "'2026-03-01T12:00:00.5Z'", "'2026-03-01T12:00:00.25+01:00'", "'2024-02-29T23:59:59+00:00'",
                        "'1700-01-01T00:00:00+00:00'", "'2200-12-31T23:59:59.999999999+00:00'"})
    times.push_back({t, true});
  for (const char* t : {"'2026-03-01T12:00:00.123456789012+00:00'",
                        "'2026-03-01T12:00:00+24:00'",
                        "'2026-03-01T12:00:00+05:60'",
                        "'2026-03-01T12:00:00.+00:00'",
                        "'2026-02-29T12:00:00+00:00'",
                        "'2026-02-30T12:00:00+00:00'",
                        "'2026-04-31T12:00:00+00:00'",
                        "'2026-13-01T12:00:00+00:00'",
                        "'2026-00-10T12:00:00+00:00'",
                        "'2026-03-01T24:00:00+00:00'",
                        "'2026-03-01T12:60:00+00:00'",
                        "'2026-03-01T23:59:60+00:00'",
                        "'1699-12-31T23:59:59+00:00'",
                        "'2201-01-01T00:00:00+00:00'",
                        "'0000-01-01T00:00:00+00:00'",
                        "'2026-03-01T12:00:00+00:00 '",
                        "' 2026-03-01T12:00:00+00:00'",
                        "'2026-03-01T12:00:00'",
                        "'2026-03-01T12:00:00+00:00Z'",
                        "'2026-03-01T12:00:00+0000'",
                        "'2026-03-01X12:00:00+00:00'",
                        "'2026-03-01T12:00+00:00'",
                        "CAST(X'323032362D30332D30315431323A30303A30302B30303A303000' AS TEXT)",
                        "CAST('2026-03-01T12:00:00+00:00' AS BLOB)",
                        "'２026-03-01T12:00:00+00:00'",
                        "'2026-03-01T12:00:00.１Z'",
                        "'not a time'",
                        "''",
                        "NULL",
                        "5",
                        "CAST(X'FF' AS TEXT)"})
    times.push_back({t, false});
  const char* counts[] = {"NULL", "0", "1", "5", "6", "29", "-3", "2.5", "4294967302", "'7'", "'abc'"};
  const char* ids[] = {
      "'a{}'", "'é{}'", "CAST('b{}' AS BLOB)", "CAST(X'FF' AS TEXT) || '{}'", "CAST(X'6100' AS TEXT) || '{}'", "NULL"};
  struct Expect {
    bool stored_required;
  };
  std::vector<Expect> expect;
  {
    auto lease = pool->acquire();
    lease->execute("BEGIN");
    int n = 0;
    for (const auto& t : times)
      for (const char* c : counts)
        for (const char* id : ids) {
          lease->execute(
              fmt::format("INSERT INTO screenshots (id, capture_time, file_path, retry_count, last_retry_at) VALUES "
                          "({}, 't', '/f', "
                          "{}, {})",
                          fmt::format(fmt::runtime(id), n++), c, t.sql));
          expect.push_back({t.stored && id == ids[0]});
        }
    lease->execute("COMMIT");
  }
  auto lease = pool->acquire();
  auto stmt = lease->prepare("SELECT id, last_retry_at, retry_count, next_attempt_at FROM screenshots ORDER BY rowid");
  std::size_t row = 0, stored = 0;
  while (stmt.step()) {
    auto id = records::read_text(records::cell_at(stmt, 0));
    auto last = records::read_text(records::cell_at(stmt, 1));
    auto count_cell = records::cell_at(stmt, 2);
    std::int32_t count = 0;  // as the due test reads it: an integer that fits, else 0
    if (count_cell.type == SQLITE_INTEGER && count_cell.integer >= INT32_MIN && count_cell.integer <= INT32_MAX)
      count = static_cast<std::int32_t>(count_cell.integer);
    std::optional<common::UtcTime> failed = last.is_value() ? common::parse_rfc3339(last.value) : std::nullopt;
    const std::string what = fmt::format("row {}: id {} last {} count {}", row, stmt.column_text(0),
                                         stmt.column_text(1), stmt.column_text(2));
    if (stmt.is_null(3)) {
      EXPECT_FALSE(expect[row].stored_required) << what;
    } else {
      ++stored;
      ASSERT_TRUE(id.is_value() && failed) << what;
      EXPECT_EQ(stmt.column_int64(3),
                (*failed + std::chrono::seconds(records::retry_delay_secs(count))).time_since_epoch().count())
          << what;
    }
    ++row;
  }
  EXPECT_EQ(row, expect.size());
  EXPECT_GT(stored, 100u);
}

}  // namespace
}  // namespace tarnu::testing
