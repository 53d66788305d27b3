// The logger: line format, target filter, the size-capped file and the outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/logging.hpp"
#include "support/test_support.hpp"

namespace tarnu::core::log {
namespace {

using namespace std::chrono;

common::UtcTime fixed_time() {
  return sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9} + milliseconds{700};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Recorder {
  std::vector<std::pair<std::string, Level>> lines;
  std::shared_ptr<Sink> sink() {
    return std::make_shared<CallbackSink>([this](const std::string& l, Level lv) { lines.emplace_back(l, lv); });
  }
};

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { uninstall(); }
};

TEST_F(LoggingTest, LineFormat) {
  EXPECT_EQ(format_line(fixed_time(), "tarnu_desktop", Level::Info, "hello"),
            "[2025-03-07][14:05:09][tarnu_desktop][INFO] hello");
  EXPECT_EQ(format_line(fixed_time(), "x", Level::Warn, ""), "[2025-03-07][14:05:09][x][WARN] ");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

TEST_F(LoggingTest, NoisyTargetFilter) {
  std::string http(kHttpPrefix), tracing(kTracingPrefix);
  struct Case {
    std::string target;
    Level level;
    bool passes;
  } cases[] = {
      {http + "::connect", Level::Info, false},
      {http + "::connect", Level::Warn, true},
      {tracing, Level::Error, true},
      {tracing + "::span", Level::Info, false},
      {http.substr(0, http.size() - 1), Level::Info, true},  // only part of the prefix
      {"tarnu_desktop", Level::Info, true},
      {"tarnu_desktop::telemetry", Level::Debug, true},  // the filter itself does not judge levels
  };
  for (const auto& c : cases) EXPECT_EQ(filter_noisy_log_targets(c.target, c.level), c.passes) << c.target;
}

TEST_F(LoggingTest, RecordsBeforeInstallAreDroppedAndBelowInfoNeverPass) {
  Recorder rec;
  TLOG_INFO(kMain, "before install {}", 1);
  EXPECT_FALSE(enabled(Level::Error));
  install({rec.sink()}, fixed_time);
  TLOG_DEBUG(kMain, "debug");
  TLOG_INFO(std::string(kHttpPrefix) + "::pool", "noisy");
  TLOG_INFO(kCapture, "shot {}", 2);
  TLOG_ERROR(kMain, "bad {}", "thing");
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0].first, "[2025-03-07][14:05:09][tarnu_desktop::screenshot_capture][INFO] shot 2");
  EXPECT_EQ(rec.lines[1].second, Level::Error);
}

TEST_F(LoggingTest, FileIsRestartedWhenALineWouldPassTheLimit) {
  testing::TempDir dir;
  auto path = dir / "tarnu.log";
  std::ofstream(path) << std::string(39990, 'a');
  {
    FileSink sink(path);
    sink.write(std::string(9, 'b'), Level::Info);  // 10 bytes with the line end: 40,000 exactly
    EXPECT_EQ(std::filesystem::file_size(path), 40000u);
    sink.write(std::string(19, 'c'), Level::Info);  // 20 bytes: would pass the limit
    EXPECT_EQ(read_file(path), std::string(19, 'c') + "\n");
    // A line longer than the limit is still written whole, into an empty file.
    sink.write(std::string(50000, 'd'), Level::Info);
    EXPECT_EQ(std::filesystem::file_size(path), 50001u);
    sink.write("e", Level::Info);
    EXPECT_EQ(read_file(path), "e\n");
  }
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LoggingTest, ExistingFileAtTheLimitIsDeletedBeforeTheFirstLine) {
  testing::TempDir dir;
  auto path = dir / "tarnu.log";
  std::ofstream(path) << std::string(40000, 'a');
  FileSink sink(path);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  sink.write("first", Level::Info);
  EXPECT_EQ(read_file(path), "first\n");
}

TEST_F(LoggingTest, DefaultOutputsWriteEachLineOnceAndTheFolderIsCreated) {
  testing::TempDir dir;
  auto logs = dir / "nested/logs";
  Recorder ui;
  install_default(logs, [&](const std::string& l, Level lv) { ui.lines.emplace_back(l, lv); });
  ::testing::internal::CaptureStdout();
  TLOG_WARN(kMain, "once");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[WARN] once"), out.rfind("[WARN] once"));
  EXPECT_NE(out.find("[tarnu_desktop][WARN] once\n"), std::string::npos);
  std::string file = read_file(logs / "tarnu.log");
  EXPECT_NE(file.find("[tarnu_desktop][WARN] once\n"), std::string::npos);
  EXPECT_EQ(file.find("once"), file.rfind("once"));
  ASSERT_EQ(ui.lines.size(), 1u);
  EXPECT_EQ(ui.lines[0].second, Level::Warn);
  // The log folder and the app folder made for it are the owner's only, whatever the umask.
  for (const auto& folder : {dir / "nested", logs})
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << folder;
}

TEST_F(LoggingTest, FolderThatCannotBeCreatedFailsInstallation) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_ANY_THROW(install_default(dir / "file/logs", {}));
}

TEST_F(LoggingTest, AFailingOutputDoesNotStopTheOthers) {
  Recorder rec;
  struct Broken : Sink {
    void write(const std::string&, Level) override { throw std::runtime_error("disk full"); }
  };
  install({std::make_shared<Broken>(), rec.sink()}, fixed_time);
  ::testing::internal::CaptureStderr();
  TLOG_INFO(kMain, "still delivered");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_NE(err.find("disk full"), std::string::npos);
  EXPECT_NE(err.find("still delivered"), std::string::npos);
}

}  // namespace
}  // namespace tarnu::core::log
