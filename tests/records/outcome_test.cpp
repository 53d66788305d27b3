// What the page reports back: failures, synced marks with the file deletion, the clean-up
// of synced files, and the single-screenshot upload data.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "records_fixture.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class OutcomeTest : public RecordsFixture {
 protected:
  std::string col(const std::string& column, const std::string& id) {
    return scalar("SELECT " + column + " FROM screenshots WHERE id = '" + id + "'");
  }
  std::vector<std::string> record_lines(const std::function<void()>& fn) {
    std::vector<std::string> lines;
    core::log::install({std::make_shared<core::log::CallbackSink>(
        [&](const std::string& l, core::log::Level) { lines.push_back(l); })});
    fn();
    core::log::uninstall();
    return lines;
  }
};

TEST_F(OutcomeTest, FailureRecordCountsFromNullAndIgnoresUnknownIds) {
  insert_capture("a", "2026-01-01T00:00:00+00:00", "x", "'timer-1'", "NULL");
  insert_capture("b", "2026-01-01T00:00:00+00:00", "x", "'timer-1'", "29");
  for (const char* id : {"a", "b", "unknown"}) {
    auto r = call("record_screenshot_upload_failure_cmd", {{"screenshotId", id}});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  }
  EXPECT_EQ(col("retry_count", "a"), "1");
  EXPECT_EQ(col("retry_count", "b"), "30");  // the 30th failure: never offered again
  EXPECT_TRUE(common::parse_rfc3339(col("last_retry_at", "a")));
  EXPECT_EQ(call("get_unsynced_screenshot_batch_cmd").value.size(), 0u);  // a: within its back-off; b: given up
  EXPECT_EQ(col("file_path", "b"), "x");
  exec("DROP TABLE screenshots");
  EXPECT_EQ(error_of("record_screenshot_upload_failure_cmd", {{"screenshotId", "a"}})
                .rfind("Failed to record screenshot upload failure: error returned from database", 0),
            0u);
}

TEST_F(OutcomeTest, MarkWithRemoteIdSyncsResetsAndDeletesTheFile) {
  auto p = write_file("a.jpg", "img");
  insert_capture("a", "2026-01-01T00:00:00+00:00", p.string(), "'timer-1'", "4", "'" + ago(5) + "'");
  auto lines = record_lines([&] {
    auto r = call("mark_screenshot_synced_with_remote_cmd", {{"screenshotId", "a"}, {"remoteId", "remote-9"}});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
  });
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(scalar("SELECT synced || '|' || remote_id || '|' || retry_count || '|' || quote(last_retry_at) || '|' || "
                   "quote(file_path) FROM screenshots WHERE id = 'a'"),
            "1|remote-9|0|NULL|''");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[INFO] Deleted synced screenshot file: " + p.string()), std::string::npos) << lines[0];

  // Again with a null remote id: the id is replaced by NULL; the file is already gone.
  lines = record_lines([&] {
    EXPECT_TRUE(call("mark_screenshot_synced_with_remote_cmd", {{"screenshotId", "a"}, {"remoteId", nullptr}}).ok);
  });
  EXPECT_EQ(col("quote(remote_id)", "a"), "NULL");
  EXPECT_TRUE(lines.empty());
}

TEST_F(OutcomeTest, MarkWithoutRemoteKeepsRemoteIdAndUnknownIdChangesNothing) {
  auto p = write_file("b.jpg", "img");
  insert_capture("b", "2026-01-01T00:00:00+00:00", p.string());
  exec("UPDATE screenshots SET remote_id = 'kept'");
  EXPECT_TRUE(call("mark_screenshot_synced_cmd", {{"screenshotId", "b"}}).ok);
  EXPECT_EQ(col("remote_id || synced || quote(file_path)", "b"), "kept1''");
  EXPECT_FALSE(std::filesystem::exists(p));
  auto r = call("mark_screenshot_synced_cmd", {{"screenshotId", "nope"}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(error_of("mark_screenshot_synced_cmd", json::object()),
            "invalid args `screenshotId` for command `mark_screenshot_synced_cmd`: command mark_screenshot_synced_cmd "
            "missing required key screenshotId");
}

TEST_F(OutcomeTest, UndeletableFileKeepsItsPathUntilACleanupRemovesIt) {
  // Something at the path that cannot be removed as a file, even by root: a folder.
  auto p = shots / "c.jpg";
  std::filesystem::create_directories(p);
  std::ofstream(p / "inner") << "x";
  insert_capture("c", "2026-01-01T00:00:00+00:00", p.string());
  auto lines = record_lines([&] { EXPECT_TRUE(call("mark_screenshot_synced_cmd", {{"screenshotId", "c"}}).ok); });
  EXPECT_EQ(col("synced", "c"), "1");
  EXPECT_EQ(col("file_path", "c"), p.string());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] Failed to delete synced screenshot file " + p.string() + ": Is a directory"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(call("cleanup_old_screenshots_cmd").value, 0);
  EXPECT_EQ(col("file_path", "c"), p.string());
  std::filesystem::remove_all(p);
  std::ofstream(p) << "now a file";
  EXPECT_EQ(call("cleanup_old_screenshots_cmd").value, 1);
  EXPECT_EQ(col("file_path", "c"), "");
}

TEST_F(OutcomeTest, CleanupCountsRemovedFilesAndClearsEveryPath) {
  auto a = write_file("a.jpg", "1");
  auto b = write_file("b.jpg", "2");
  insert_capture("a", "2026-01-01T00:00:00+00:00", a.string());
  insert_capture("b", "2026-01-01T00:00:00+00:00", b.string());
  insert_capture("gone", "2026-01-01T00:00:00+00:00", (shots / "gone.jpg").string());
  auto keep = write_file("unsynced.jpg", "3");
  insert_capture("u", "2026-01-01T00:00:00+00:00", keep.string());
  exec("UPDATE screenshots SET synced = TRUE WHERE id != 'u'");
  auto lines = record_lines([&] { EXPECT_EQ(call("cleanup_old_screenshots_cmd").value, 2); });
  EXPECT_EQ(lines.size(), 2u);  // the two deletions; the file already gone leaves no line
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM screenshots WHERE synced = TRUE AND file_path = ''"), "3");
  EXPECT_TRUE(std::filesystem::exists(keep));
  EXPECT_EQ(call("cleanup_old_screenshots_cmd").value, 0);
  exec("DROP TABLE screenshots");
  EXPECT_EQ(error_of("cleanup_old_screenshots_cmd").rfind("Failed to fetch synced screenshots: ", 0), 0u);
}

TEST_F(OutcomeTest, FilesOutsideTheScreenshotsFolderAreNeverDeleted) {
  TempDir elsewhere;
  auto secret = elsewhere.path() / "keep.jpg";
  std::ofstream(secret) << "mine";
  insert_capture("o", "2026-01-01T00:00:00+00:00", secret.string());
  auto lines = record_lines([&] { EXPECT_TRUE(call("mark_screenshot_synced_cmd", {{"screenshotId", "o"}}).ok); });
  EXPECT_TRUE(std::filesystem::exists(secret));
  EXPECT_EQ(col("file_path", "o"), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("outside the screenshots folder"), std::string::npos);
  // Through a link inside the folder the link itself goes, never the file; through "..": refused.
  std::filesystem::create_symlink(secret, shots / "link.jpg");
  insert_capture("l", "2026-01-01T00:00:00+00:00", (shots / "link.jpg").string());
  insert_capture("d", "2026-01-01T00:00:00+00:00",
                 (shots / ".." / ".." / elsewhere.path().filename() / "keep.jpg").string());
  exec("UPDATE screenshots SET synced = TRUE");
  EXPECT_EQ(call("cleanup_old_screenshots_cmd").value, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(shots / "link.jpg")));
  EXPECT_TRUE(std::filesystem::exists(secret));
}

// A synced row's path is removed as it stands: a link goes and what it points to stays, even
// when that is another row's image; only the folders on the way are resolved, and they must
// lead into the screenshots folder. Through each deleting command.
TEST_F(OutcomeTest, ALinkIsRemovedItselfNeverWhatItPointsTo) {
  namespace fs = std::filesystem;
  TempDir elsewhere;
  auto secret = elsewhere.path() / "keep.jpg";
  auto other = shots / "other.jpg";  // an unsynced row's image
  struct Case {
    const char* what;
    fs::path path;
    bool removed;
  };
  const Case cases[] = {
      {"link to another row's image", shots / "link.jpg", true},
      {"link to a file outside", shots / "out.jpg", true},
      {"dangling link", shots / "dangling.jpg", true},
      {"link to a folder", shots / "dirlink", true},
      {"file in a linked folder inside", shots / "alias" / "x.jpg", true},
      {"file in a linked folder outside", shots / "outdir" / "keep.jpg", false},
  };
  auto lay_out = [&] {
    for (const auto& e : fs::directory_iterator(shots)) fs::remove_all(e.path());
    std::ofstream(secret) << "mine";
    std::ofstream(other) << "other row's image";
    fs::create_directories(shots / "sub");
    std::ofstream(shots / "sub" / "x.jpg") << "x";
    fs::create_symlink(other, shots / "link.jpg");
    fs::create_symlink(secret, shots / "out.jpg");
    fs::create_symlink(shots / "nothing.jpg", shots / "dangling.jpg");
    fs::create_directory_symlink(shots / "sub", shots / "dirlink");
    fs::create_directory_symlink(shots / "sub", shots / "alias");
    fs::create_directory_symlink(elsewhere.path(), shots / "outdir");
  };
  auto check_kept = [&](const std::string& what) {
    EXPECT_TRUE(fs::exists(secret)) << what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(other))) << what;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(shots / "sub"))) << what;
  };
  insert_capture("other", "2026-01-01T00:00:00+00:00", other.string());
  int n = 0;
  for (const auto& c : cases) insert_capture("c" + std::to_string(n++), "2026-01-01T00:00:01+00:00", c.path.string());

  // One mark at a time.
  n = 0;
  for (const auto& c : cases) {
    lay_out();
    std::string id = "c" + std::to_string(n++);
    auto lines = record_lines([&] { EXPECT_TRUE(call("mark_screenshot_synced_cmd", {{"screenshotId", id}}).ok); });
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.what;
    EXPECT_EQ(col("file_path", id), "") << c.what;
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find(c.removed ? "[INFO] Deleted synced screenshot file: " + c.path.string()
                                      : "[WARN] Not deleting screenshot file " + c.path.string()),
              std::string::npos)
        << lines[0];
    check_kept(c.what);
    if (std::string(c.what) == "file in a linked folder inside") {
      EXPECT_FALSE(fs::exists(shots / "sub" / "x.jpg"));
    }
  }
  // All at once by the clean-up; the unsynced row keeps its image for its own upload.
  lay_out();
  n = 0;
  for (const auto& c : cases)
    exec("UPDATE screenshots SET synced = TRUE, file_path = '" + c.path.string() + "' WHERE id = 'c" +
         std::to_string(n++) + "'");
  EXPECT_EQ(call("cleanup_old_screenshots_cmd").value, 5);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed) << c.what;
  check_kept("clean-up");
  auto data = call("get_screenshot_upload_data_cmd", {{"screenshotId", "other"}});
  ASSERT_TRUE(data.ok) << data.value.dump();
  EXPECT_EQ(data.value["file_data_base64"], common::base64_encode(std::string("other row's image")));
}

TEST_F(OutcomeTest, UploadDataForOneScreenshot) {
  auto p = write_file("20260101_000000_x_m1.jpg", "jpeg bytes");
  insert_capture("s1", "2026-01-01T00:00:00+00:00", p.string());
  auto r = call("get_screenshot_upload_data_cmd", {{"screenshotId", "s1"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ordered_json want = {{"file_data_base64", common::base64_encode(std::string("jpeg bytes"))},
                       {"file_name", "20260101_000000_x_m1.jpg"},
                       {"format", "jpg"},
                       {"monitor_count", 1},
                       {"open_windows", {"Editor"}},
                       {"session_id", nullptr},
                       {"timer_id", "timer-1"},
                       {"capture_time", "2026-01-01T00:00:00+00:00"},
                       {"key_presses", 3},
                       {"mouse_clicks", 2},
                       {"mouse_scrolls", 1}};
  EXPECT_EQ(r.value.dump(), want.dump());
  EXPECT_EQ(call("get_screenshot_upload_data_cmd", {{"screenshotId", "s1"}}).value.dump(), want.dump());
  EXPECT_EQ(col("retry_count", "s1"), "0");

  auto q = write_file("plain", "");
  exec("INSERT INTO screenshots (id, capture_time, file_path, open_windows) VALUES ('s2', 't', '" + q.string() +
       "', '[1]')");
  auto r2 = call("get_screenshot_upload_data_cmd", {{"screenshotId", "s2"}});
  EXPECT_EQ(r2.value["format"], "webp");
  EXPECT_EQ(r2.value["file_name"], "plain");
  EXPECT_EQ(r2.value["monitor_count"], 1);
  EXPECT_EQ(r2.value["open_windows"], ordered_json::array());
  EXPECT_EQ(r2.value["timer_id"], nullptr);
  EXPECT_EQ(r2.value["key_presses"], 0);
}

TEST_F(OutcomeTest, UploadDataErrors) {
  insert_capture("empty", "2026-01-01T00:00:00+00:00", "");
  TempDir elsewhere;
  std::ofstream(elsewhere.path() / "o.jpg") << "x";
  insert_capture("out", "2026-01-01T00:00:00+00:00", (elsewhere.path() / "o.jpg").string());
  exec("INSERT INTO screenshots (id, capture_time, file_path) VALUES ('blob', 't', X'00')");
  EXPECT_EQ(error_of("get_screenshot_upload_data_cmd", {{"screenshotId", "nope"}}), "Screenshot nope not found");
  EXPECT_EQ(error_of("get_screenshot_upload_data_cmd", {{"screenshotId", "empty"}}),
            "Failed to read screenshot file: No such file or directory (os error 2)");
  EXPECT_EQ(error_of("get_screenshot_upload_data_cmd", {{"screenshotId", "out"}}),
            "Failed to read screenshot file: path lies outside the screenshots folder");
  EXPECT_EQ(error_of("get_screenshot_upload_data_cmd", {{"screenshotId", "blob"}}).rfind("mismatched types", 0), 0u);
  EXPECT_EQ(col("retry_count", "empty"), "0");
  exec("DROP TABLE screenshots");
  EXPECT_EQ(error_of("get_screenshot_upload_data_cmd", {{"screenshotId", "x"}}),
            "DB error: error returned from database: (code: 1) no such table: screenshots");
}

}  // namespace
}  // namespace tarnu::testing
