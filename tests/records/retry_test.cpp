#include <gtest/gtest.h>

#include "records/retry.hpp"
#include "records_fixture.hpp"

namespace tarnu::testing {
namespace {

using records::is_retry_due;

struct DueCase {
  const char* what;
  std::string last_retry_at;
  std::int32_t retry_count;
  bool due;
};

TEST(RetryBackoff, DelayDoublesPerFailureUpToTheCap) {
  const std::pair<std::int32_t, std::int64_t> table[] = {
      {0, 30},   {1, 60},    {2, 120},   {3, 240},          {4, 480}, {5, 960},       {6, 1800},
      {7, 1800}, {29, 1800}, {30, 1800}, {INT32_MAX, 1800}, {-1, 30}, {INT32_MIN, 30}};
  for (auto [count, delay] : table) EXPECT_EQ(records::retry_delay_secs(count), delay) << "retry_count " << count;
}

TEST(RetryBackoff, DueTestAtTheBoundaries) {
  common::UtcTime now = fixed_now();
  auto ago = [&](int s) { return common::format_utc(now - std::chrono::seconds(s)); };
  const DueCase cases[] = {
      {"rc 1, 59 s ago", ago(59), 1, false},
      {"rc 1, 60 s ago (equal counts as due)", ago(60), 1, true},
      {"rc 0, 29 s ago", ago(29), 0, false},
      {"rc 0, 30 s ago", ago(30), 0, true},
      {"rc 6, 1799 s ago", ago(1799), 6, false},
      {"rc 6, 1800 s ago", ago(1800), 6, true},
      {"rc 29, 1799 s ago", ago(1799), 29, false},
      {"rc 29, 1800 s ago", ago(1800), 29, true},
      {"rc 30 still follows the delay", ago(1799), 30, false},
      {"negative count waits like 0", ago(29), -5, false},
      {"negative count, 30 s", ago(30), -5, true},
      {"most negative count", ago(30), INT32_MIN, true},
      {"largest count", ago(1799), INT32_MAX, false},
      {"time in the future", common::format_utc(now + std::chrono::hours(1)), 0, false},
      {"fraction just short", common::format_utc(now - std::chrono::milliseconds(59999)), 1, false},
      {"+02:00 offset names the same instant", "2026-03-01T13:59:30+02:00", 0, true},
      {"+02:00 offset, 29 s ago", "2026-03-01T13:59:31+02:00", 0, false},
      {"-05:00 offset, 59 s ago", "2026-03-01T06:59:01-05:00", 1, false},
      {"Z suffix", "2026-03-01T11:59:00Z", 1, true},
      {"empty text", "", 6, true},
      {"not a time", "yesterday", 6, true},
      {"no offset", "2026-03-01T11:59:59", 6, true},
      {"month 13", "2026-13-01T11:59:59+00:00", 6, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retry_due(c.last_retry_at, c.retry_count, now), c.due) << c.what;
}

// The SQL form reads the columns as the queue readers do: a value that is not text is no
// time (due), a count that is not a 32-bit integer counts as 0.
TEST_F(RecordsFixture, SqlRetryTestReadsColumnsLikeTheQueue) {
  struct SqlCase {
    const char* what;
    std::string last_sql;
    std::string count_sql;
    bool due;
  };
  const SqlCase cases[] = {
      {"NULL time", "NULL", "5", true},
      {"integer time", "12345", "5", true},
      {"blob time", "X'00'", "5", true},
      {"59 s, rc 1", "'" + ago(59) + "'", "1", false},
      {"60 s, rc 1", "'" + ago(60) + "'", "1", true},
      {"NULL count counts as 0", "'" + ago(31) + "'", "NULL", true},
      {"NULL count, 29 s", "'" + ago(29) + "'", "NULL", false},
      {"real count counts as 0", "'" + ago(31) + "'", "2.5", true},
      {"text count counts as 0", "'" + ago(31) + "'", "'abc'", true},
      {"count past 32 bits counts as 0", "'" + ago(31) + "'", "4294967302", true},
      {"count 6 past 32 bits is not 6", "'" + ago(100) + "'", "4294967302", true},
      {"negative count", "'" + ago(29) + "'", "-3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scalar("SELECT tarnu_retry_due(" + c.last_sql + ", " + c.count_sql + ")"), c.due ? "1" : "0") << c.what;
  EXPECT_EQ(scalar("SELECT tarnu_unreadable_text('abc')"), "0");
  EXPECT_EQ(scalar("SELECT tarnu_unreadable_text(NULL)"), "1");
  EXPECT_EQ(scalar("SELECT tarnu_unreadable_text(7)"), "1");
  EXPECT_EQ(scalar("SELECT tarnu_unreadable_text(CAST(X'C328' AS TEXT))"), "1");
}

TEST(RetryBackoff, FunctionsAreRegisteredOnEveryConnectionOfThePool) {
  TempDir dir;
  auto url = "sqlite:" + (dir.path() / "t.db").string() + "?mode=rwc";
  auto pool = core::db::Pool::connect_lazy(core::db::PoolSettings{}, url);
  records::register_records_sql_functions(*pool);
  auto lease = pool->acquire();
  auto stmt = lease->prepare("SELECT tarnu_retry_due(NULL, 0)");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_int64(0), 1);
}

}  // namespace
}  // namespace tarnu::testing
