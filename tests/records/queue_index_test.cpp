// The upload queue's index comes with the schema, also on a database from before the
// retry columns existed, and creating the schema again leaves it as it is.
#include <gtest/gtest.h>

#include "shell/schema.hpp"
#include "support/test_support.hpp"

namespace tarnu::testing {
namespace {

std::string index_sql(db::Pool& pool) {
  auto lease = pool.acquire();
  auto stmt = lease->prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_screenshots_upload_queue'");
  return stmt.step() ? stmt.column_text(0) : std::string("<none>");
}

TEST(QueueIndex, CreatedAfterTheMigrationsOnAnOldDatabase) {
  TempDir dir;
  std::string url = "sqlite:" + (dir.path() / "old.db").string() + "?mode=rwc";
  {
    auto old = db::Pool::connect(db::PoolSettings{}, url);
    old->execute("CREATE TABLE screenshots (id TEXT PRIMARY KEY, session_id TEXT, capture_time TEXT NOT NULL, "
                 "file_path TEXT NOT NULL, image_url TEXT, monitor_count INTEGER, open_windows TEXT, timer_id TEXT, "
                 "synced BOOLEAN DEFAULT FALSE)");
  }
  auto pool = db::setup_database(db::PoolSettings{}, url);
  EXPECT_EQ(index_sql(*pool), std::string(db::kCreateUploadQueueIndex).replace(0, 26, "CREATE INDEX"));
  db::create_schema([&](std::string_view sql) { pool->execute(sql); });  // a second start
  EXPECT_NE(index_sql(*pool), "<none>");
}

}  // namespace
}  // namespace tarnu::testing
