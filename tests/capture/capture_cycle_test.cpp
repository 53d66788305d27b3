// One capture cycle over a scripted screen and a real SQLite file: files, rows, counts,
// events, names and titles, and the encoders.
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <turbojpeg.h>

#include "app/database_schema.hpp"
#include "capture/capture_cycle.hpp"
#include "capture/capture_cycle_steps.hpp"
#include "capture/encoder.hpp"
#include "common/time_text.hpp"
#include "core/logging.hpp"
#include "core/schema.hpp"
#include "support/test_support.hpp"

namespace tarnu::capture {

namespace {

using nlohmann::json;

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r, img.pixels[i + 1] = g, img.pixels[i + 2] = b, img.pixels[i + 3] = 255;
  }
  return img;
}

// A screen whose monitors, pictures and windows the test decides. A monitor whose name is
// in `failing` cannot be captured; one in `pictures` gets that picture.
class ScriptedScreen : public ScreenSource {
 public:
  std::vector<MonitorInfo> monitors;
  std::vector<WindowInfo> windows;
  std::map<std::string, std::string> failing;
  std::map<std::string, RgbaImage> pictures;
  std::string monitors_error, windows_error;
  std::vector<std::string> captured;

  std::vector<MonitorInfo> list_monitors() override {
    if (!monitors_error.empty()) throw std::runtime_error(monitors_error);
    return monitors;
  }
  void capture(const MonitorInfo& m, RgbaImage& out) override {
    captured.push_back(m.name);
    if (auto it = failing.find(m.name); it != failing.end()) throw std::runtime_error(it->second);
    if (auto it = pictures.find(m.name); it != pictures.end()) {
      out = it->second;
      return;
    }
    out = solid(m.width, m.height, 200, 30, 40);
  }
  std::vector<WindowInfo> list_windows() override {
    if (!windows_error.empty()) throw std::runtime_error(windows_error);
    return windows;
  }
};

MonitorInfo monitor(std::string name, std::int32_t x = 0) { return {std::move(name), x, 0, 64, 48}; }

struct Row {
  std::string id, capture_time, file_path, open_windows, group;
  std::optional<std::string> timer_id, monitor_name;
  std::int64_t monitor_count, key_presses, mouse_clicks, mouse_scrolls, monitor_index, synced, retry_count;
};

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir_ / "tarnu.db").string() + "?mode=rwc");
    shots_ = dir_ / "screenshots";
    std::filesystem::create_directory(shots_);
    screen_.windows = {{"Editor \xE2\x80\x94 main.cpp", false}, {"Hidden", true}, {"", false}, {"   ", false}};
  }

  std::vector<Row> rows() {
    auto conn = pool_->acquire();
    auto st = conn->prepare(
        "SELECT id, capture_time, file_path, open_windows, capture_group_id, timer_id, monitor_name, monitor_count, "
        "key_presses, mouse_clicks, mouse_scrolls, monitor_index, synced, retry_count FROM screenshots "
        "ORDER BY monitor_index");
    std::vector<Row> out;
    while (st.step()) {
      out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4),
                     st.column_opt_text(5), st.column_opt_text(6), st.column_int64(7), st.column_int64(8),
                     st.column_int64(9), st.column_int64(10), st.column_int64(11), st.column_int64(12),
                     st.column_int64(13)});
    }
    return out;
  }
  std::int64_t count(const std::string& sql) {
    auto conn = pool_->acquire();
    auto st = conn->prepare(sql);
    st.step();
    return st.column_int64(0);
  }
  std::vector<testing::RecordedEvent> captured_events() {
    std::vector<testing::RecordedEvent> out;
    for (auto& e : app_.events())
      if (e.event == "screenshot_captured") out.push_back(e);
    return out;
  }
  void set_counts(std::uint64_t k, std::uint64_t c, std::uint64_t s) {
    counters_.key_presses = k;
    counters_.mouse_clicks = c;
    counters_.mouse_scrolls = s;
  }

  testing::TempDir dir_;
  testing::RecordingApp app_;
  std::shared_ptr<core::db::Pool> pool_;
  std::filesystem::path shots_;
  ScriptedScreen screen_;
  timer::ActivityCounters counters_;
};

TEST_F(CycleTest, TwoMonitorsGiveTwoPrivateFilesAndRowsWithTheCountsOnTheFirst) {
  screen_.monitors = {monitor("DP-1"), monitor("  HDMI-2 ", 64)};
  set_counts(11, 7, 3);
  {
    auto conn = pool_->acquire();
    conn->execute("INSERT INTO timers (id, status) VALUES ('timer-1', 'running')");
  }
  auto before = common::utc_now();
  auto captures = capture_all_monitors(screen_, shots_, true);
  ASSERT_EQ(captures.size(), 2u);
  persist_capture_group(captures, std::string("timer-1"), counters_, *pool_, *app_.handle());

  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].group, r[1].group);
  EXPECT_NE(r[0].id, r[1].id);
  EXPECT_EQ(r[0].capture_time, r[1].capture_time);
  auto when = common::parse_rfc3339(r[0].capture_time);
  ASSERT_TRUE(when);
  EXPECT_GE(*when, before - std::chrono::seconds(1));
  EXPECT_NE(r[0].capture_time.find("+00:00"), std::string::npos);
  const std::string stamp = cycle_steps::file_stamp(*when);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].monitor_index, i);
    EXPECT_EQ(r[i].monitor_count, 2);
    EXPECT_EQ(r[i].timer_id, std::optional<std::string>("timer-1"));
    EXPECT_EQ(r[i].synced, 0);
    EXPECT_EQ(r[i].retry_count, 0);
    EXPECT_EQ(r[i].open_windows, "[\"Editor \xE2\x80\x94 main.cpp\",\"   \"]");
    std::filesystem::path p(r[i].file_path);
    EXPECT_EQ(p.parent_path(), shots_);
    EXPECT_EQ(p.filename().string(), stamp + "_" + r[i].id + "_m" + std::to_string(i) + ".jpg");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A decodable JPEG of the monitor's size.
    std::ifstream in(p, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hgt, &sub, &cs), 0);
    tjDestroy(h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(hgt, 48);
  }
  EXPECT_EQ(r[0].monitor_name, std::optional<std::string>("DP-1"));
  EXPECT_EQ(r[1].monitor_name, std::optional<std::string>("HDMI-2"));
  EXPECT_EQ((std::vector<std::int64_t>{r[0].key_presses, r[0].mouse_clicks, r[0].mouse_scrolls}),
            (std::vector<std::int64_t>{11, 7, 3}));
  EXPECT_EQ((std::vector<std::int64_t>{r[1].key_presses, r[1].mouse_clicks, r[1].mouse_scrolls}),
            (std::vector<std::int64_t>{0, 0, 0}));
  EXPECT_EQ(counters_.key_presses.load() + counters_.mouse_clicks.load() + counters_.mouse_scrolls.load(), 0u);
  // The timer row that was there stays as it was.
  EXPECT_EQ(count("SELECT COUNT(*) FROM timers WHERE id = 'timer-1' AND status = 'running'"), 1);

  auto events = captured_events();
  ASSERT_EQ(events.size(), 2u);
  const json& p0 = events[0].payload;
  EXPECT_EQ(p0.dump(), json({{"backend_id", nullptr},
                             {"capture_group_id", r[0].group},
                             {"capture_time", r[0].capture_time},
                             {"file_path", r[0].file_path},
                             {"id", r[0].id},
                             {"image_url", nullptr},
                             {"local_id", r[0].id},
                             {"monitor_count", 2},
                             {"monitor_index", 0},
                             {"monitor_name", "DP-1"},
                             {"open_windows", {"Editor \xE2\x80\x94 main.cpp", "   "}}})
                           .dump());
  EXPECT_EQ(events[1].payload.dump().find("\"backend_id\":null,\"capture_group_id\""), 1u);
}

TEST_F(CycleTest, FailedFirstMonitorLeavesTheSecondWithTheCounts) {
  screen_.monitors = {monitor("DP-1"), monitor("DP-2", 64)};
  screen_.failing["DP-1"] = "grab refused";
  set_counts(5, 4, 2);
  auto captures = capture_all_monitors(screen_, shots_, true);
  ASSERT_EQ(captures.size(), 1u);
  persist_capture_group(captures, std::nullopt, counters_, *pool_, *app_.handle());
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].monitor_index, 1);
  EXPECT_EQ(r[0].monitor_count, 1);
  EXPECT_EQ(r[0].key_presses, 5);
  EXPECT_EQ(r[0].mouse_clicks, 4);
  EXPECT_EQ(r[0].mouse_scrolls, 2);
  EXPECT_EQ(r[0].timer_id, std::nullopt);
  EXPECT_NE(r[0].file_path.find("_m1.jpg"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM timers"), 0);  // no timer id: no timers statement
  ASSERT_EQ(captured_events().size(), 1u);
  EXPECT_EQ(captured_events()[0].payload["monitor_count"], 1);
}

TEST_F(CycleTest, CycleFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(ScriptedScreen&, std::filesystem::path&)> arrange;
    std::string error;
    std::size_t captures_tried;
  };
  const std::vector<Case> cases = {
      {"monitors unreadable", [](ScriptedScreen& s, auto&) { s.monitors_error = "no RandR"; },
       "Failed to get monitors: no RandR", 0},
      {"no monitors", [](ScriptedScreen& s, auto&) { s.monitors.clear(); }, "No monitors found", 0},
      {"windows unreadable", [](ScriptedScreen& s, auto&) { s.windows_error = "BadWindow"; },
       "Failed to get windows: BadWindow", 0},
      {"every grab fails",
       [](ScriptedScreen& s, auto&) {
         s.failing = {{"A", "x"}, {"B", "y"}};
       },
       "Failed to capture any monitors", 2},
      {"nothing encodes",
       [](ScriptedScreen& s, auto&) {
         s.pictures = {{"A", RgbaImage{}}, {"B", RgbaImage{}}};
       },
       "Failed to capture any monitors", 2},
      {"no file can be written", [](ScriptedScreen&, std::filesystem::path& d) { d /= "missing"; },
       "Failed to capture any monitors", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedScreen screen;
    screen.monitors = {monitor("A"), monitor("B", 64)};
    auto dir = shots_;
    c.arrange(screen, dir);
    try {
      capture_all_monitors(screen, dir, true);
      ADD_FAILURE() << "the cycle did not fail";
    } catch (const CaptureCycleError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(screen.captured.size(), c.captures_tried);
  }
  EXPECT_TRUE(std::filesystem::is_empty(shots_));
}

TEST_F(CycleTest, RowsThatCannotBeWrittenTakeTheirFilesGiveTheCountsBackAndFailTheCycle) {
  // A database without the screenshots table: every row insert fails.
  auto bare = core::db::Pool::connect(core::db::PoolSettings{}, "sqlite:" + (dir_ / "bare.db").string() + "?mode=rwc");
  std::vector<std::string> lines;
  std::mutex m;
  core::log::install({std::make_shared<core::log::CallbackSink>([&](const std::string& l, core::log::Level) {
    std::lock_guard lk(m);
    lines.push_back(l);
  })});
  screen_.monitors = {monitor("A"), monitor("B", 64)};
  set_counts(9, 8, 7);
  auto captures = capture_all_monitors(screen_, shots_, false);
  ASSERT_EQ(captures.size(), 2u);
  counters_.key_presses += 1;  // counted by the input thread while the cycle ran
  try {
    persist_capture_group(captures, std::string("t"), counters_, *bare, *app_.handle());
    ADD_FAILURE() << "a cycle that stored no row counted as saved";
  } catch (const CaptureCycleError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to save any screenshot to SQLite: error returned from database", 0),
              0u)
        << e.what();
  }
  core::log::uninstall();
  for (const auto& c : captures) EXPECT_FALSE(std::filesystem::exists(c.file_path));
  EXPECT_TRUE(std::filesystem::is_empty(shots_));
  EXPECT_EQ(counters_.key_presses.load(), 10u);
  EXPECT_EQ(counters_.mouse_clicks.load(), 8u);
  EXPECT_EQ(counters_.mouse_scrolls.load(), 7u);
  EXPECT_TRUE(captured_events().empty());
  int warnings = 0;
  for (const auto& l : lines)
    if (l.find("[WARN] Failed to save screenshot to SQLite: ") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 2);
}

// The group's rows share one transaction, yet a refused row costs only itself: whether its
// error undoes just its statement or ends the whole transaction (which takes the new timer row
// and the rows written before it along), every other row is stored with its file, under a
// timer row that exists. The refused row's file goes and, when it held the counts, they go back.
TEST_F(CycleTest, RefusedRowCostsOnlyItselfWhateverItsErrorUndoes) {
  struct Case {
    std::string name;
    std::string refusal;  // RAISE(...) for the refused monitor
    int refused;
  };
  const std::vector<Case> cases = {
      {"statement undone", "ABORT, 'refused'", 1},
      {"transaction ended by the middle row", "ROLLBACK, 'refused'", 1},
      {"transaction ended by the first row", "ROLLBACK, 'refused'", 0},
      {"transaction ended by the last row", "ROLLBACK, 'refused'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::RecordingApp app;
    auto pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir / "tarnu.db").string() + "?mode=rwc");
    pool->execute("CREATE TRIGGER refuse BEFORE INSERT ON screenshots WHEN NEW.monitor_index = " +
                  std::to_string(c.refused) + " BEGIN SELECT RAISE(" + c.refusal + "); END");
    ScriptedScreen screen;
    screen.monitors = {monitor("A"), monitor("B", 64), monitor("C", 128)};
    timer::ActivityCounters counters;
    counters.key_presses = 6;
    auto captures = capture_all_monitors(screen, dir.path(), true);
    ASSERT_EQ(captures.size(), 3u);
    persist_capture_group(captures, std::string("timer-new"), counters, *pool, *app.handle());

    auto conn = pool->acquire();
    auto st = conn->prepare("SELECT monitor_index, key_presses, timer_id FROM screenshots ORDER BY monitor_index");
    std::vector<std::int64_t> stored;
    std::int64_t keys = 0;
    while (st.step()) {
      stored.push_back(st.column_int64(0));
      keys += st.column_int64(1);
      EXPECT_EQ(st.column_text(2), "timer-new");
    }
    std::vector<std::int64_t> expected = {0, 1, 2};
    expected.erase(expected.begin() + c.refused);
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(keys + static_cast<std::int64_t>(counters.key_presses.load()), 6);
    EXPECT_EQ(counters.key_presses.load(), c.refused == 0 ? 6u : 0u);
    auto timers = conn->prepare("SELECT COUNT(*) FROM timers WHERE id = 'timer-new'");
    ASSERT_TRUE(timers.step());
    EXPECT_EQ(timers.column_int64(0), 1);
    for (std::size_t i = 0; i < captures.size(); ++i) {
      EXPECT_EQ(std::filesystem::exists(captures[i].file_path), static_cast<int>(i) != c.refused) << i;
      EXPECT_FALSE(std::filesystem::exists(unfinished_image_path(captures[i].file_path))) << i;
    }
    std::vector<std::int64_t> announced;
    for (const auto& e : app.events())
      if (e.event == "screenshot_captured") announced.push_back(e.payload["monitor_index"].get<std::int64_t>());
    EXPECT_EQ(announced, expected);
  }
}

// A process killed at any moment of a cycle must never leave a file under a screenshot's name
// that is partial or has no row: the image takes its name only once its row is stored.
TEST_F(CycleTest, ImageTakesItsNameOnlyOnceItsRowIsStored) {
  screen_.monitors = {monitor("A")};
  auto captures = capture_all_monitors(screen_, shots_, true);
  ASSERT_EQ(captures.size(), 1u);
  const auto unfinished = unfinished_image_path(captures[0].file_path);
  EXPECT_EQ(unfinished.parent_path(), shots_);
  EXPECT_EQ(finished_image_name(unfinished.filename().string()), captures[0].file_path.filename().string());
  EXPECT_FALSE(std::filesystem::exists(captures[0].file_path));
  ASSERT_TRUE(std::filesystem::exists(unfinished));
  struct stat st {};
  ASSERT_EQ(::stat(unfinished.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto size = std::filesystem::file_size(unfinished);

  persist_capture_group(captures, std::nullopt, counters_, *pool_, *app_.handle());
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  EXPECT_EQ(std::filesystem::file_size(captures[0].file_path), size);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].file_path, captures[0].file_path.string());
}

// A file already under an image's name (left by a killed run, or made by another program with
// its own mode) lends the image neither its mode nor its bytes: the image is owner-only.
TEST(CaptureFiles, AnImageWrittenOverAFileOfItsNameIsOwnerOnlyAndHoldsOnlyItsOwnBytes) {
  testing::TempDir dir;
  const auto path = unfinished_image_path(dir / "20240105_143000_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c8d_m0.jpg");
  std::ofstream(path) << std::string(100, 'x');
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::vector<std::uint8_t> image{0xFF, 0xD8, 0xFF};
  write_private_file(path, image);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), image.size());
}

// The counts go to monitor 0 wherever its capture sits in the group, and to the first capture
// only when monitor 0 was not captured; they are taken from the counters once, and a group
// without a capture leaves them for the next cycle.
TEST(PersistSteps, ActivityGoesToMonitorZeroOrElseTheFirstCapture) {
  struct Case {
    std::string name;
    std::vector<std::int32_t> monitor_indexes;  // of the captures, in list order
    std::size_t holder;
  };
  const std::vector<Case> cases = {
      {"monitor 0 first", {0, 1, 2}, 0},     {"monitor 0 last", {2, 1, 0}, 2}, {"monitor 0 between", {1, 0, 2}, 1},
      {"monitor 0 not captured", {2, 1}, 0}, {"monitor 0 alone", {0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CapturedScreenshot> captures;
    for (auto index : c.monitor_indexes) {
      CapturedScreenshot shot;
      shot.monitor_index = index;
      shot.monitor_count = 3;  // as many monitors as the screen had
      captures.push_back(shot);
    }
    timer::ActivityCounters counters;
    counters.key_presses = 5;
    counters.mouse_clicks = 4;
    counters.mouse_scrolls = 3;
    EXPECT_EQ(persist_steps::hand_out_activity(captures, counters), c.holder);
    EXPECT_EQ(counters.key_presses.load() + counters.mouse_clicks.load() + counters.mouse_scrolls.load(), 0u);
    for (std::size_t i = 0; i < captures.size(); ++i) {
      const bool holds = i == c.holder;
      EXPECT_EQ(captures[i].key_presses, holds ? 5u : 0u) << i;
      EXPECT_EQ(captures[i].mouse_clicks, holds ? 4u : 0u) << i;
      EXPECT_EQ(captures[i].mouse_scrolls, holds ? 3u : 0u) << i;
      EXPECT_EQ(captures[i].monitor_count, static_cast<std::int32_t>(captures.size())) << i;
    }
  }
  std::vector<CapturedScreenshot> none;
  timer::ActivityCounters counters;
  counters.key_presses = 2;
  persist_steps::hand_out_activity(none, counters);
  EXPECT_EQ(counters.key_presses.load(), 2u);
}

// A row whose error ended the transaction carries that error; the rows written before it in
// the same transaction are written again in a fresh one and carry none.
TEST(PersistSteps, OnlyTheRefusedRowCarriesAnErrorWhenItEndedTheTransaction) {
  testing::TempDir dir;
  auto pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir / "tarnu.db").string() + "?mode=rwc");
  pool->execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON screenshots WHEN NEW.monitor_index = 2 BEGIN SELECT RAISE(ROLLBACK, "
      "'refused'); END");
  std::vector<CapturedScreenshot> captures;
  for (std::int32_t i = 0; i < 4; ++i) {
    CapturedScreenshot shot;
    shot.file_path = dir / fmt::format("m{}.jpg", i);
    shot.local_id = fmt::format("shot-{}", i);
    shot.capture_group_id = "group";
    shot.monitor_index = i;
    shot.monitor_count = 4;
    captures.push_back(shot);
  }
  const auto rows = persist_steps::store_rows(captures, std::string("timer-1"), *pool, std::nullopt);
  EXPECT_EQ(rows.stored, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(rows.errors, (std::vector<std::string>{"", "", rows.errors[2], ""}));
  EXPECT_NE(rows.errors[2].find("refused"), std::string::npos) << rows.errors[2];
}

TEST(CaptureNames, UnfinishedImageNamesAreRecognisedExactly) {
  const std::string name = "20240105_143000_0b7c2d4e-5f60-4a1b-9c2d-3e4f5a6b7c8d_m0.jpg";
  EXPECT_EQ(finished_image_name(unfinished_image_path("/d/" + name).filename().string()), name);
  for (const char* other : {"", ".part", "..part", name.c_str(), ".x.jpg", "x.part", "..x.part"})
    EXPECT_EQ(finished_image_name(other), std::nullopt) << other;
}

TEST(CaptureNames, MonitorNamesAreTrimmedAndCutByCharacters) {
  const std::string long_ascii(200, 'n');
  std::string long_utf8;
  for (int i = 0; i < 130; ++i) long_utf8 += "\xC3\xA9";  // é
  struct Case {
    std::string raw;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"HDMI-1", "HDMI-1"},
      {"  \t DP-2 \n", "DP-2"},
      {"\xE3\x80\x80Wide\xC2\xA0", "Wide"},  // ideographic and no-break spaces are white space
      {"   ", std::nullopt},
      {"", std::nullopt},
      {long_ascii, std::string(128, 'n')},
      {long_utf8, long_utf8.substr(0, 256)},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(cycle_steps::normalize_monitor_name(c.raw), c.name) << c.raw;
}

TEST(CaptureNames, OpenWindowTitles) {
  std::vector<WindowInfo> windows = {
      {"Terminal", false}, {"Minimized", true}, {"", false}, {"  ", false}, {"Quote \" and \\", false}};
  auto titles = cycle_steps::collect_open_window_titles(windows);
  EXPECT_EQ(titles, (std::vector<std::string>{"Terminal", "  ", "Quote \" and \\"}));
  EXPECT_EQ(cycle_steps::open_windows_json(titles), "[\"Terminal\",\"  \",\"Quote \\\" and \\\\\"]");
  EXPECT_EQ(cycle_steps::open_windows_json({}), "[]");
  EXPECT_EQ(cycle_steps::open_windows_json({"bad\xFF"}), "[]");  // not UTF-8: cannot be JSON
  EXPECT_EQ(cycle_steps::file_stamp(*common::parse_rfc3339("2024-01-05T14:30:00.250+00:00")), "20240105_143000");
}

TEST(CaptureEncoder, FormatsAndFallbacks) {
  struct Case {
    std::string name;
    RgbaImage image;
    bool use_jpeg;
    std::string extension;  // empty: fails
  };
  const std::vector<Case> cases = {
      {"jpeg", solid(32, 16, 10, 200, 30), true, "jpg"},
      {"png chosen", solid(32, 16, 10, 200, 30), false, "png"},
      {"too wide for JPEG", solid(70000, 1, 1, 2, 3), true, "png"},
      {"empty picture", RgbaImage{}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.extension.empty()) {
      try {
        encode_screenshot(c.image, c.use_jpeg);
        ADD_FAILURE() << "encoded";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to encode PNG: ", 0), 0u) << e.what();
      }
      continue;
    }
    auto out = encode_screenshot(c.image, c.use_jpeg);
    EXPECT_EQ(out.extension, c.extension);
    ASSERT_GT(out.bytes.size(), 8u);
    if (c.extension == "jpg") {
      EXPECT_EQ(out.bytes[0], 0xFF);
      EXPECT_EQ(out.bytes[1], 0xD8);
    } else {
      EXPECT_EQ(std::string(out.bytes.begin() + 1, out.bytes.begin() + 4), "PNG");
    }
  }
}

// Both encoders keep the colours in their order, from either pixel layout, and the PNG is
// opaque even where a grab's unused byte holds anything.
TEST(CaptureEncoder, ColoursSurviveEncoding) {
  RgbaImage bgrx;
  bgrx.width = 8;
  bgrx.height = 2;
  bgrx.layout = PixelLayout::Bgrx;
  bgrx.stride = 40;  // rows padded, as X images may be
  bgrx.pixels.assign(80, 0x5A);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      auto* p = bgrx.pixels.data() + y * 40 + x * 4;
      p[0] = 40, p[1] = 20, p[2] = 220, p[3] = 0;  // B, G, R, unused
    }
  auto png_bytes = encode_png(bgrx);
  png_image decoded{};
  decoded.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, png_bytes.data(), png_bytes.size()));
  decoded.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(decoded));
  ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, back.data(), 0, nullptr));
  ASSERT_EQ(back.size(), 8u * 2 * 4);
  for (std::size_t i = 0; i < back.size(); i += 4)
    ASSERT_EQ((std::vector<int>{back[i], back[i + 1], back[i + 2], back[i + 3]}), (std::vector<int>{220, 20, 40, 255}));

  EXPECT_EQ(encode_jpeg(bgrx, kJpegQuality)[0], 0xFF);

  auto img = solid(16, 16, 220, 20, 40);
  auto jpeg = encode_jpeg(img, kJpegQuality);
  tjhandle h = tjInitDecompress();
  std::vector<unsigned char> rgb(16 * 16 * 3);
  ASSERT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), 16, 0, 16, TJPF_RGB, 0), 0);
  tjDestroy(h);
  EXPECT_NEAR(rgb[0], 220, 6);
  EXPECT_NEAR(rgb[1], 20, 6);
  EXPECT_NEAR(rgb[2], 40, 6);
}

// The encoder keeps one output buffer per thread: pictures of growing and shrinking sizes in a
// row, noisy enough to need most of the worst-case size, each come out whole and as their own
// picture, never cut short or carrying the previous one's bytes.
TEST(CaptureEncoder, ReusedBufferServesPicturesOfAnySizeInTurn) {
  std::mt19937 rng(3);
  auto noise = [&](std::uint32_t w, std::uint32_t h) {
    RgbaImage img = solid(w, h, 0, 0, 0);
    for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
    return img;
  };
  tjhandle h = tjInitDecompress();
  for (auto [w, hgt] : {std::pair{8u, 8u}, {640u, 480u}, {16u, 9u}, {1024u, 768u}, {3u, 5u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(hgt));
    auto img = noise(w, hgt);
    auto jpeg = encode_jpeg(img, kJpegQuality);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);  // ends with the end-of-image marker
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    int dw = 0, dh = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &dw, &dh, &sub, &cs), 0);
    EXPECT_EQ(dw, static_cast<int>(w));
    EXPECT_EQ(dh, static_cast<int>(hgt));
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * hgt * 3);
    EXPECT_EQ(tjDecompress2(h, jpeg.data(), jpeg.size(), rgb.data(), dw, 0, dh, TJPF_RGB, 0), 0);
  }
  tjDestroy(h);
}

}  // namespace
}  // namespace tarnu::capture
