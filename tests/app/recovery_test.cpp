// What a killed run leaves half-done, finished at the next start over a real SQLite file:
// open sessions closed at their last recorded work, unfinished images moved into place or
// removed.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/database_schema.hpp"
#include "app/recovery.hpp"
#include "capture/capture_cycle.hpp"
#include "core/logging.hpp"
#include "core/schema.hpp"
#include "support/test_support.hpp"

namespace tarnu::app {
namespace {

namespace fs = std::filesystem;

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir_ / "tarnu.db").string() + "?mode=rwc");
    shots_ = dir_ / "screenshots";
    fs::create_directory(shots_);
    core::log::install({std::make_shared<core::log::CallbackSink>([this](const std::string& l, core::log::Level) {
      std::lock_guard lk(m_);
      lines_.push_back(l);
    })});
  }
  void TearDown() override { core::log::uninstall(); }

  void exec(const std::string& sql) { pool_->acquire()->execute(sql); }
  std::optional<std::string> end_of(const std::string& id) {
    auto conn = pool_->acquire();
    auto st = conn->prepare("SELECT end_time FROM sessions WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.step()) << id;
    return st.column_opt_text(0);
  }
  void session(const std::string& id, const std::string& start, const char* end = nullptr) {
    auto conn = pool_->acquire();
    conn->prepare("INSERT INTO sessions (id, start_time, end_time) VALUES (?, ?, ?)")
        .bind(1, id)
        .bind(2, start)
        .bind(3, end ? std::optional<std::string>(end) : std::nullopt)
        .step();
  }
  void screenshot(const std::string& id, const std::string& capture_time, const std::string& file_path = "x") {
    auto conn = pool_->acquire();
    conn->prepare("INSERT INTO screenshots (id, capture_time, file_path) VALUES (?, ?, ?)")
        .bind(1, id)
        .bind(2, capture_time)
        .bind(3, file_path)
        .step();
  }
  int lines_with(const std::string& text) {
    std::lock_guard lk(m_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  std::shared_ptr<core::db::Pool> pool_;
  fs::path shots_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(RecoveryTest, OpenSessionsCloseAtTheirLastScreenshotElseAtTheirStart) {
  // a: two screenshots of its own; a later one belongs to b's time and is not a's.
  session("a", "2024-01-05T10:00:00+00:00");
  screenshot("a1", "2024-01-05T10:05:00+00:00");
  screenshot("a2", "2024-01-05T10:20:00.250+00:00");
  // b: no screenshot before the next session (c) started; c's screenshot is not b's.
  session("b", "2024-01-05T11:00:00+00:00");
  session("c", "2024-01-05T12:00:00+00:00", "2024-01-05T13:00:00+00:00");
  screenshot("c1", "2024-01-05T12:30:00+00:00");
  // d: its screenshot was written by other hands, in another form of the same kind of time.
  session("d", "2024-01-06T08:00:00+00:00");
  screenshot("d1", "2024-01-06T10:15:30+02:00");
  screenshot("old", "2024-01-01T00:00:00+00:00");  // before every session

  RecoveryReport r = recover_interrupted_run(*pool_, shots_);

  EXPECT_EQ(r.sessions_closed, 3);
  EXPECT_EQ(end_of("a"), "2024-01-05T10:20:00.250+00:00");
  EXPECT_EQ(end_of("b"), "2024-01-05T11:00:00+00:00");
  EXPECT_EQ(end_of("c"), "2024-01-05T13:00:00+00:00");  // closed by its own stop: untouched
  EXPECT_EQ(end_of("d"), "2024-01-06T08:15:30+00:00");
  for (const char* id : {"a", "b", "d"})
    EXPECT_EQ(lines_with(fmt::format("[WARN] Closed session {} left open by an earlier run", id)), 1) << id;

  // Nothing is left to close the second time.
  EXPECT_EQ(recover_interrupted_run(*pool_, shots_).sessions_closed, 0);
}

TEST_F(RecoveryTest, OpenSessionsCloseAtTheLaterOfTheirMarkAndTheirLastScreenshot) {
  struct Case {
    const char* id;
    const char* start;
    const char* mark;      // sessions.last_alive_at, or none
    const char* capture;   // its last screenshot, or none
    const char* expected;  // the end written
  };
  const Case cases[] = {
      // Killed 50 s after its last mark, nine minutes after its last screenshot: the mark.
      {"mark-after-shot", "2024-02-01T09:00:00+00:00", "2024-02-01T09:29:10.500+00:00", "2024-02-01T09:20:00+00:00",
       "2024-02-01T09:29:10.500+00:00"},
      // A screenshot taken in the minute after the last mark is later still.
      {"shot-after-mark", "2024-02-02T09:00:00+00:00", "2024-02-02T09:29:00+00:00", "2024-02-02T09:29:40+00:00",
       "2024-02-02T09:29:40+00:00"},
      {"mark-only", "2024-02-03T09:00:00+00:00", "2024-02-03T09:07:00+00:00", nullptr, "2024-02-03T09:07:00+00:00"},
      // Written by other hands, in another offset: compared as instants, stored in our form.
      {"mark-offset", "2024-02-04T09:00:00+00:00", "2024-02-04T11:05:00+02:00", "2024-02-04T09:04:00+00:00",
       "2024-02-04T09:05:00+00:00"},
      // A mark that cannot be read, or one behind the start (the clock was set back), is no end.
      {"mark-unreadable", "2024-02-05T09:00:00+00:00", "soon", nullptr, "2024-02-05T09:00:00+00:00"},
      {"mark-before-start", "2024-02-06T09:00:00+00:00", "2024-02-06T08:00:00+00:00", nullptr,
       "2024-02-06T09:00:00+00:00"},
      {"neither", "2024-02-07T09:00:00+00:00", nullptr, nullptr, "2024-02-07T09:00:00+00:00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    session(c.id, c.start);
    if (c.mark)
      pool_->acquire()
          ->prepare("UPDATE sessions SET last_alive_at = ? WHERE id = ?")
          .bind(1, c.mark)
          .bind(2, c.id)
          .step();
    if (c.capture) screenshot(fmt::format("shot-{}", n++), c.capture);
  }

  EXPECT_EQ(recover_interrupted_run(*pool_, shots_).sessions_closed, static_cast<int>(std::size(cases)));
  for (const auto& c : cases) EXPECT_EQ(end_of(c.id), c.expected) << c.id;
}

TEST_F(RecoveryTest, ADatabaseMadeBeforeSessionsWereMarkedGainsTheColumnAndKeepsItsRows) {
  const auto file = dir_ / "old.db";
  {
    auto old = core::db::Pool::connect(core::db::PoolSettings{}, "sqlite:" + file.string() + "?mode=rwc");
    old->acquire()->execute(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, start_time TEXT NOT NULL, end_time TEXT NULL, "
        "key_press_count INTEGER, mouse_click_count INTEGER, synced BOOLEAN DEFAULT FALSE)");
    old->acquire()->execute("INSERT INTO sessions (id, start_time) VALUES ('old', '2024-03-01T08:00:00+00:00')");
  }
  auto pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + file.string() + "?mode=rwc");
  // Opened a second time, the column is there already: no failure.
  auto again = app::setup_database(core::db::PoolSettings{}, "sqlite:" + file.string() + "?mode=rwc");
  again->acquire()->execute("UPDATE sessions SET last_alive_at = '2024-03-01T08:42:00+00:00' WHERE id = 'old'");

  EXPECT_EQ(recover_interrupted_run(*pool, shots_).sessions_closed, 1);
  auto st = pool->acquire()->prepare("SELECT end_time FROM sessions WHERE id = 'old'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_opt_text(0), "2024-03-01T08:42:00+00:00");
  EXPECT_EQ(lines_with("Failed sessions schema migration"), 0);
}

TEST_F(RecoveryTest, UnfinishedImagesWithARowAreMovedIntoPlaceAndTheOthersRemoved) {
  const std::string with_row = "20240105_100500_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c81_m0.jpg";
  const std::string without_row = "20240105_100500_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c82_m1.jpg";
  const std::string already_in_place = "20240105_100500_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c83_m0.png";
  const std::string row_of_another_name = "20240105_100500_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c84_m0.jpg";
  const std::string finished_alone = "20240105_100500_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c85_m0.jpg";
  screenshot("0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c81", "2024-01-05T10:05:00+00:00", (shots_ / with_row).string());
  screenshot("0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c83", "2024-01-05T10:05:00+00:00", (shots_ / already_in_place).string());
  screenshot("0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c84", "2024-01-05T10:05:00+00:00", (shots_ / "other.jpg").string());
  auto unfinished = [&](const std::string& name) { return capture::unfinished_image_path(shots_ / name); };
  write(unfinished(with_row), "whole image");
  write(unfinished(without_row), "half an ima");
  write(unfinished(already_in_place), "stale copy");
  write(shots_ / already_in_place, "the image");
  write(unfinished(row_of_another_name), "x");
  write(shots_ / finished_alone, "not ours to judge");
  write(shots_ / ".notes.part", "no screenshot name");

  RecoveryReport r = recover_interrupted_run(*pool_, shots_);

  EXPECT_EQ(r.images_finished, 1);
  EXPECT_EQ(r.images_removed, 4);
  EXPECT_EQ(read(shots_ / with_row), "whole image");
  EXPECT_EQ(read(shots_ / already_in_place), "the image");
  EXPECT_TRUE(fs::exists(shots_ / finished_alone));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(shots_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{with_row, already_in_place, finished_alone}));
  EXPECT_EQ(lines_with("[WARN] Moved screenshot file into place after an interrupted run: "), 1);
  EXPECT_EQ(lines_with("[WARN] Removed 4 unfinished screenshot file(s) without a row"), 1);
}

TEST_F(RecoveryTest, UnreadableDatabaseLeavesUnfinishedImagesAlone) {
  // No tables: whether an image has its row cannot be known, so nothing is deleted.
  auto bare = core::db::Pool::connect(core::db::PoolSettings{}, "sqlite:" + (dir_ / "bare.db").string() + "?mode=rwc");
  const auto image = capture::unfinished_image_path(shots_ /
                                                    "20240105_100500_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c81_m0.jpg");
  write(image, "whole image");
  RecoveryReport r = recover_interrupted_run(*bare, shots_);
  EXPECT_EQ(r.sessions_closed + r.images_finished + r.images_removed, 0);
  EXPECT_TRUE(fs::exists(image));
  EXPECT_EQ(lines_with("[WARN] Could not close the sessions an earlier run left open: "), 1);
  EXPECT_EQ(lines_with("[WARN] Could not finish the screenshot files an earlier run left: "), 1);
}

}  // namespace
}  // namespace tarnu::app
