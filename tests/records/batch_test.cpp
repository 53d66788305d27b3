#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "records/upload_queue.hpp"
#include "records_fixture.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::ordered_json;

class BatchTest : public RecordsFixture {
 protected:
  std::string t(int i) const { return fmt::format("2026-02-01T10:{:02}:{:02}+00:00", i / 60, i % 60); }
  std::string sid(int i) const { return fmt::format("00000000-0000-4000-8000-{:012}", i); }
  // `n` due rows with readable files, capture times from `first` on.
  void add_rows(int first, int n, const std::string& retry = "0", const std::string& last = "NULL") {
    for (int i = first; i < first + n; ++i) {
      auto p = write_file(fmt::format("shot{}.jpg", i), "img" + std::to_string(i));
      insert_capture(sid(i), t(i), p.string(), "'timer-1'", retry, last);
    }
  }
  std::vector<std::string> ids(const ordered_json& batch) {
    std::vector<std::string> out;
    for (const auto& item : batch) out.push_back(item["id"].get<std::string>());
    return out;
  }
  std::vector<std::string> sids(int first, int n) {
    std::vector<std::string> out;
    for (int i = first; i < first + n; ++i) out.push_back(sid(i));
    return out;
  }
  ordered_json batch() {
    auto r = call("get_unsynced_screenshot_batch_cmd");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
};

TEST_F(BatchTest, EmptyQueueGivesEmptyArray) {
  EXPECT_EQ(batch(), ordered_json::array());
  add_rows(0, 2);
  exec("UPDATE screenshots SET synced = TRUE");
  EXPECT_EQ(batch(), ordered_json::array());
}

TEST_F(BatchTest, ThirtyDueRowsComeAsTheOldest25ThenTheOther5) {
  // Inserted newest first, so capture order differs from insertion order.
  for (int i = 29; i >= 0; --i) add_rows(i, 1);
  auto first = batch();
  EXPECT_EQ(ids(first), sids(0, 25));
  for (const auto& id : ids(first)) ASSERT_TRUE(call("mark_screenshot_synced_cmd", {{"screenshotId", id}}).ok);
  EXPECT_EQ(ids(batch()), sids(25, 5));
}

TEST_F(BatchTest, WaitingRowsAheadOfDueOnesArePassedOverSilently) {
  add_rows(0, 10, "3", "'" + ago(10) + "'");  // 240 s delay, 10 s gone
  add_rows(10, 30);
  std::vector<std::string> lines;
  core::log::install(
      {std::make_shared<core::log::CallbackSink>([&](const std::string& l, core::log::Level) { lines.push_back(l); })});
  auto got = batch();
  core::log::uninstall();
  EXPECT_EQ(ids(got), sids(10, 25));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots WHERE retry_count = 3 AND last_retry_at = '" + ago(10) + "'"),
            "10");
}

TEST_F(BatchTest, RetryLimitAndTimerIdDecideWhatIsOffered) {
  add_rows(0, 1, "29", "'" + ago(1800) + "'");  // 29 failures, due again
  add_rows(1, 1, "30", "NULL");                 // given up
  add_rows(2, 1, "NULL", "NULL");               // never tried
  add_rows(3, 1, "2", "'not a time'");          // unparsable time: due
  for (int i = 4; i < 40; ++i) {                // old rows without a usable timer id
    auto p = write_file(fmt::format("n{}.jpg", i), "x");
    insert_capture(sid(i), "2020-01-01T00:00:00+00:00", p.string(), i % 2 ? "NULL" : "''");
  }
  EXPECT_EQ(ids(batch()), (std::vector<std::string>{sid(0), sid(2), sid(3)}));
}

TEST_F(BatchTest, MissingFileIsRecordedAsAFailureAndNotCounted) {
  insert_capture(sid(0), t(0), (shots / "gone.jpg").string());
  insert_capture(sid(1), t(1), "");
  add_rows(2, 25);
  std::vector<std::string> lines;
  core::log::install(
      {std::make_shared<core::log::CallbackSink>([&](const std::string& l, core::log::Level) { lines.push_back(l); })});
  auto got = batch();
  core::log::uninstall();
  EXPECT_EQ(ids(got), sids(2, 25));  // still 25 items: the skipped rows do not count
  EXPECT_EQ(scalar("SELECT retry_count FROM screenshots WHERE id = '" + sid(0) + "'"), "1");
  auto stamped = common::parse_rfc3339(scalar("SELECT last_retry_at FROM screenshots WHERE id = '" + sid(0) + "'"));
  ASSERT_TRUE(stamped);
  EXPECT_TRUE(*stamped >= now && *stamped <= common::utc_now());
  EXPECT_EQ(scalar("SELECT retry_count FROM screenshots WHERE id = '" + sid(1) + "'"), "1");
  ASSERT_EQ(lines.size(), 1u);  // one line for the call, naming both rows
  EXPECT_NE(lines[0].find("Skipping 2 screenshots whose files could not be read: " + sid(0) + ": failed to read file " +
                          (shots / "gone.jpg").string() + ": No such file or directory"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("; " + sid(1) + ": failed to read file : No such file or directory"), std::string::npos)
      << lines[0];
  // Now within its 60 s back-off: passed over without a further failure.
  batch();
  EXPECT_EQ(scalar("SELECT retry_count FROM screenshots WHERE id = '" + sid(0) + "'"), "1");
  now += std::chrono::seconds(120);  // past the 60 s delay whatever the stamp's fraction
  batch();
  EXPECT_EQ(scalar("SELECT retry_count FROM screenshots WHERE id = '" + sid(0) + "'"), "2");
}

// Files are read whole: one larger than a screenshot may be is skipped like an unreadable one,
// told from its size before any of it is read, and the rows behind it are offered.
TEST_F(BatchTest, AFileLargerThanAScreenshotMayBeIsSkippedUnread) {
  const std::uint64_t limit = records::kMaxScreenshotFileBytes;
  struct Case {
    const char* name;
    std::uint64_t size;
    bool offered;
  } cases[] = {{"at-limit.jpg", limit, true}, {"past-limit.jpg", limit + 1, false}, {"holes.jpg", 10ull << 30, false}};
  for (int i = 0; i < 3; ++i) {
    auto p = write_file(cases[i].name, "");
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(cases[i].size)), 0);
    insert_capture(sid(i), t(i), p.string());
  }
  add_rows(3, 2);
  std::vector<std::string> lines;
  core::log::install(
      {std::make_shared<core::log::CallbackSink>([&](const std::string& l, core::log::Level) { lines.push_back(l); })});
  auto got = batch();
  core::log::uninstall();
  EXPECT_EQ(ids(got), (std::vector<std::string>{sid(0), sid(3), sid(4)}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(common::base64_decode(got[0]["file_data_base64"].get<std::string>())->size(), limit);
  ASSERT_EQ(lines.size(), 1u);
  for (int i : {1, 2})
    EXPECT_NE(lines[0].find(fmt::format("{}: failed to read file {}: the file is {} bytes, more than the {} bytes a "
                                        "screenshot may be; it is not read",
                                        sid(i), (shots / cases[i].name).string(), cases[i].size, limit)),
              std::string::npos)
        << lines[0];
  EXPECT_EQ(scalar("SELECT retry_count FROM screenshots WHERE id = '" + sid(2) + "'"), "1");
}

// A backlog of rows whose files are gone: a call records their failures in one transaction,
// logs one line, and records no more than its share; later calls take the rest, and the
// readable rows behind the backlog are offered once it has been worked through.
TEST_F(BatchTest, ABacklogOfMissingFilesIsRecordedInOneTransactionPerCallWithOneLine) {
  constexpr int kMissing = 250;
  const std::string synchronous = scalar("PRAGMA synchronous");
  exec("PRAGMA synchronous=OFF");  // the set-up's many small commits; the calls below run as the program's
  for (int i = 0; i < kMissing; ++i) insert_capture(sid(i), t(i), (shots / fmt::format("gone{}.jpg", i)).string());
  exec("PRAGMA synchronous=" + synchronous);
  add_rows(kMissing, 3);

  int commits = 0;
  {
    auto lease = pool->acquire();  // the pool's one connection: the batch writes through it
    sqlite3_commit_hook(
        lease->raw(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits);
  }
  auto failed = [&] { return scalar("SELECT COUNT(*) FROM screenshots WHERE retry_count = 1"); };
  records::BatchOptions options;
  options.clock = [this] { return now; };
  options.max_failures = 100;
  struct Round {
    std::string failed_after;
    std::vector<std::string> items;
    std::string line;  // what the call's only line says
  } rounds[] = {
      {"100", {}, "Skipping 100 screenshots whose files could not be read: " + sid(0) + ": failed to read file "},
      {"200", {}, "; and 97 more (as many as one call takes; later calls go on)"},
      {"250", sids(kMissing, 3), "Skipping 50 screenshots whose files could not be read: " + sid(200) + ": "},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.failed_after);
    commits = 0;
    std::vector<std::string> lines;
    core::log::install({std::make_shared<core::log::CallbackSink>(
        [&](const std::string& l, core::log::Level) { lines.push_back(l); })});
    auto got = records::unsynced_screenshot_batch(*pool, shots, options);
    core::log::uninstall();
    EXPECT_EQ(ids(got), round.items);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(failed(), round.failed_after);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(round.line), std::string::npos) << lines[0];
  }
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT last_retry_at) FROM screenshots WHERE retry_count = 1"), "1");
  {
    auto lease = pool->acquire();
    sqlite3_commit_hook(lease->raw(), nullptr, nullptr);
  }
}

TEST_F(BatchTest, FilesOutsideTheScreenshotsFolderAreNeverRead) {
  TempDir elsewhere;
  auto secret = elsewhere.path() / "secret.jpg";
  std::ofstream(secret) << "private";
  std::filesystem::create_symlink(secret, shots / "link.jpg");
  insert_capture(sid(0), t(0), secret.string());
  insert_capture(sid(1), t(1), (shots / "link.jpg").string());
  insert_capture(sid(2), t(2), (shots / ".." / ".." / elsewhere.path().filename()).string() + "/secret.jpg");
  insert_capture(sid(3), t(3), shots.string());  // the folder itself
  EXPECT_EQ(batch(), ordered_json::array());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots WHERE retry_count = 1"), "4");
}

TEST_F(BatchTest, ItemCarriesItsFifteenKeysInOrderWithColumnDefaults) {
  auto p = write_file("20260201_100000_abc_m0.png", std::string("\x89PNG\0\1", 6));
  exec(
      "INSERT INTO screenshots (id, capture_time, file_path, timer_id, open_windows, monitor_count, key_presses, "
      "session_id, capture_group_id, monitor_index, monitor_name) VALUES ('a', '" +
      t(0) + "', '" + p.string() + "', 'timer-1', '[\"One\",\"Two \\u00e9\"]', NULL, NULL, NULL, X'01', NULL, X'00')");
  auto got = batch();
  ASSERT_EQ(got.size(), 1u);
  ordered_json want = {{"id", "a"},
                       {"file_data_base64", common::base64_encode(std::string("\x89PNG\0\1", 6))},
                       {"file_name", "20260201_100000_abc_m0.png"},
                       {"mime_type", "image/png"},
                       {"monitor_count", 1},
                       {"capture_group_id", nullptr},
                       {"monitor_index", nullptr},
                       {"monitor_name", nullptr},
                       {"open_windows", {"One", "Two \u00e9"}},
                       {"session_id", nullptr},
                       {"timer_id", "timer-1"},
                       {"capture_time", t(0)},
                       {"key_presses", 0},
                       {"mouse_clicks", 0},
                       {"mouse_scrolls", 0}};
  EXPECT_EQ(got[0].dump(), want.dump());
}

TEST_F(BatchTest, MimeTypeFileNameAndWindowTitlesFollowTheRules) {
  struct Case {
    std::string name;
    std::string content;
    std::string mime;
    std::string windows_sql;
    ordered_json windows;
  };
  const Case cases[] = {
      {"a.png", "p", "image/png", "'[\"x\",\"y\"]'", {"x", "y"}},
      {"b.PNG", "P", "image/jpeg", "'[\"x\",1]'", ordered_json::array()},
      {"c.jpg", "j", "image/jpeg", "'{\"a\":1}'", ordered_json::array()},
      {"d.webp", "w", "image/webp", "'not json'", ordered_json::array()},
      {"noext", "", "image/webp", "NULL", ordered_json::array()},
      {".hidden", "h", "image/webp", "'[]'", ordered_json::array()},
      {"e.WEBP", "W", "image/jpeg", "7", ordered_json::array()},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = write_file(c.name, c.content);
    exec("INSERT INTO screenshots (id, capture_time, file_path, timer_id, open_windows) VALUES ('" + sid(i) + "', '" +
         t(i) + "', '" + p.string() + "', 'tm', " + c.windows_sql + ")");
    ++i;
  }
  auto got = batch();
  ASSERT_EQ(got.size(), std::size(cases));
  i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(got[i]["file_name"], c.name);
    EXPECT_EQ(got[i]["mime_type"], c.mime) << c.name;
    EXPECT_EQ(got[i]["file_data_base64"], common::base64_encode(c.content));
    EXPECT_EQ(got[i]["open_windows"], c.windows) << c.name;
    ++i;
  }
}

TEST_F(BatchTest, UnreadableIdIsWarnedAboutEveryCallAndNothingIsWritten) {
  auto p = write_file("x.jpg", "x");
  exec("INSERT INTO screenshots (id, capture_time, file_path, timer_id, retry_count, last_retry_at) VALUES (X'01', '" +
       t(0) + "', '" + p.string() + "', 'tm', 5, '" + ago(1) + "')");
  add_rows(1, 1);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> lines;
    core::log::install({std::make_shared<core::log::CallbackSink>(
        [&](const std::string& l, core::log::Level) { lines.push_back(l); })});
    auto got = batch();
    core::log::uninstall();
    EXPECT_EQ(ids(got), sids(1, 1));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Skipping screenshot row with unreadable id: "), std::string::npos) << lines[0];
  }
  EXPECT_EQ(scalar("SELECT retry_count FROM screenshots WHERE typeof(id) = 'blob'"), "5");
}

TEST_F(BatchTest, QueryFailureRejectsWithItsText) {
  exec("DROP TABLE screenshots");
  EXPECT_EQ(error_of("get_unsynced_screenshot_batch_cmd").rfind("Failed to fetch unsynced screenshots: ", 0), 0u);
}

// Each part of a page is read through its own partial index: the rows without a stored due
// time in index order, unsorted; the failed rows by their due time, from the index alone; and,
// past the back-off, the whole queue in index order. No statement scans the table or visits a
// row that is still waiting (but the last, which offers those); the user, the held timers and the
// rows offered already filter the rows met on the way.
TEST_F(BatchTest, PagesComeFromThePartialIndexesWithoutSortingOrReadingWaitingRows) {
  add_rows(0, 3);
  // The held timers' list (and the offered rows') is built once per statement, not per row.
  const std::string held = "\nLIST SUBQUERY 1\nSCAN json_each VIRTUAL TABLE INDEX 1:\n";
  struct Case {
    records::BatchPart part;
    const char* first_page;
    const char* next_page;
    std::string lists;
  } cases[] = {
      {records::BatchPart::Fresh, "SCAN screenshots USING INDEX idx_screenshots_upload_fresh",
       "SEARCH screenshots USING INDEX idx_screenshots_upload_fresh (capture_time>?)", held},
      {records::BatchPart::Due,
       "SEARCH screenshots USING INDEX idx_screenshots_upload_due (next_attempt_at>? AND next_attempt_at<?)",
       "SEARCH screenshots USING INDEX idx_screenshots_upload_due (next_attempt_at>? AND next_attempt_at<?)", held},
      {records::BatchPart::Queue, "SCAN screenshots USING INDEX idx_screenshots_upload_queue",
       "SEARCH screenshots USING INDEX idx_screenshots_upload_queue (capture_time>?)", held},
      {records::BatchPart::Every, "SCAN screenshots USING INDEX idx_screenshots_upload_queue",
       "SEARCH screenshots USING INDEX idx_screenshots_upload_queue (capture_time>?)",
       "\nLIST SUBQUERY 1\nSCAN json_each VIRTUAL TABLE INDEX 1:\nLIST SUBQUERY 2\nSCAN json_each VIRTUAL TABLE INDEX "
       "1:\n"},
  };
  for (const auto& c : cases)
    for (bool next : {false, true}) {
      auto lease = pool->acquire();
      auto stmt = lease->prepare("EXPLAIN QUERY PLAN " + records::batch_page_sql(c.part, next));
      std::string plan;
      while (stmt.step()) plan += stmt.column_text(3) + "\n";
      EXPECT_EQ(plan, std::string(next ? c.next_page : c.first_page) + c.lists);
    }
}

}  // namespace
}  // namespace tarnu::testing
