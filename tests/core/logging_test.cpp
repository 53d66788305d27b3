// The logger: line format, target filter, the size-capped file and the outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "common/utf8_text.hpp"
#include "core/logging.hpp"
#include "core/secret_filter.hpp"
#include "credential_spellings.hpp"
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
    // A line longer than the limit is cut to a quarter of it, after the lines there are.
    sink.write(std::string(50000, 'd'), Level::Info);
    EXPECT_TRUE(read_file(path).starts_with(std::string(19, 'c') + "\n")) << read_file(path);
    EXPECT_LE(std::filesystem::file_size(path), 20u + kLogFileLimit / 4 + 1);
  }
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The log tells what the person did and when: a file found readable by others is narrowed to its
// owner, and one whose permissions cannot be changed is refused rather than written. procfs
// refuses every change of mode, as some mounted file systems do.
TEST_F(LoggingTest, TheLogFileIsOwnerOnlyOrNotWrittenAtAll) {
  testing::TempDir dir;
  auto path = dir / "tarnu.log";
  std::ofstream(path) << "earlier\n";
  std::filesystem::permissions(path, std::filesystem::perms::all);
  {
    FileSink sink(path);
    sink.write("later", Level::Info);
  }
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(read_file(path), "earlier\nlater\n");

  const std::filesystem::path fixed_mode = "/proc/self/comm";
  ASSERT_NE(std::filesystem::status(fixed_mode).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  try {
    FileSink sink(fixed_mode);
    ADD_FAILURE() << "a log file readable by others was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be made readable by its owner only"), std::string::npos) << e.what();
  }
}

// One line that would pass the file's limit alone never takes the lines before it: it is cut
// to a quarter of the file (at a character's boundary, without the word the cut falls into, saying
// how much was left out), and the lines before it stay.
TEST_F(LoggingTest, ALineLongerThanTheFileIsCutAndTheLinesBeforeItStay) {
  std::string words;
  while (words.size() < 50000) words += "word \xC3\xA9t\xC3\xA9 ";
  std::string euros;
  while (euros.size() < kLogFileLimit / 4 + 100)
    euros += "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC ";
  const std::string cases[] = {
      words,
      std::string(50000, 'x'),               // one word: nothing of it is kept
      std::string(kLogFileLimit, 'y'),       // the limit exactly
      euros,                                 // characters across the cut
      std::string(kLogFileLimit - 30, 'w'),  // fits beside the lines there are
  };
  for (const auto& line : cases) {
    testing::TempDir dir;
    auto path = dir / "tarnu.log";
    FileSink sink(path);
    for (const char* before : {"first line", "second line", "third line"}) sink.write(before, Level::Info);
    sink.write(line, Level::Info);
    const std::string file = read_file(path);
    EXPECT_TRUE(file.starts_with("first line\nsecond line\nthird line\n")) << line.size();
    EXPECT_LE(file.size(), kLogFileLimit);
    const std::string last = file.substr(std::string("first line\nsecond line\nthird line\n").size());
    EXPECT_LE(last.size(), kLogFileLimit / 4 + 1) << line.size();
    EXPECT_TRUE(last.ends_with(" more bytes not logged]\n")) << last.substr(0, 40);
    EXPECT_EQ(common::first_invalid_utf8(last), std::nullopt) << line.size();
    EXPECT_TRUE(line.starts_with(last.substr(0, last.find(" \xE2\x80\xA6 [")))) << line.size();
    sink.write("next", Level::Info);
    EXPECT_TRUE(read_file(path).ends_with("next\n"));
  }
}

// A message longer than a line takes is cut before the filter reads it, so that a huge one costs
// no more than a short one; the word the cut falls into goes whole, so no piece of a known token
// is left that the filter could no longer recognise.
TEST_F(LoggingTest, AHugeMessageIsCutBeforeTheFilterWithoutLeavingAPieceOfAToken) {
  const std::string token = "Zx9-kn0wn-T0ken-value-abcdef0123456789";
  set_known_secrets({token});
  Recorder rec;
  install({rec.sink()}, fixed_time);
  std::string filler;
  while (filler.size() < kMaxMessageBytes - 20) filler += "ordinary words ";
  const std::string cases[] = {
      filler + token + " tail",                              // the token across the cut
      filler + "password=" + token,                          // a named value across the cut
      std::string(16u << 20, 'a') + " " + token,             // 16 MiB
      filler + "\xF0\x9F\x94\x91\xF0\x9F\x94\x91 " + token,  // characters at the cut
  };
  for (const auto& message : cases) {
    rec.lines.clear();
    write(Level::Info, kMain, message);
    ASSERT_EQ(rec.lines.size(), 1u);
    const std::string& line = rec.lines[0].first;
    EXPECT_LE(line.size(), kMaxMessageBytes + 100);
    EXPECT_TRUE(line.ends_with(" more bytes not logged]")) << line.substr(line.size() - 60);
    EXPECT_EQ(line.find("Zx9-"), std::string::npos) << line.substr(line.size() - 60);
    EXPECT_EQ(common::first_invalid_utf8(line), std::nullopt);
  }
  set_known_secrets({});
}

// The secret source reads the store and may log while it does; its own lines keep the values
// there are instead of asking it again (which would never end).
TEST_F(LoggingTest, ASecretSourceThatLogsIsNotAskedAgainByItsOwnLines) {
  Recorder rec;
  install({rec.sink()}, fixed_time);
  const std::string token = "Zx9-kn0wn-T0ken-value-abcdef0123456789";
  int asked = 0;
  set_secret_source([&] {
    ++asked;
    TLOG_WARN(kMain, "secret source asked ({})", asked);
    return std::vector<std::string>{token};
  });
  TLOG_INFO(kMain, "request with {} failed", token);
  set_secret_source({});
  EXPECT_EQ(asked, 2);  // once when set, once for the line
  ASSERT_FALSE(rec.lines.empty());
  EXPECT_EQ(rec.lines.back().first, "[2025-03-07][14:05:09][tarnu_desktop][INFO] request with [Filtered] failed");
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

// Every line is written on one line of its own whatever its text holds, escaped once: a made-up
// time stamp after a line break stays inside the line that carries it.
TEST_F(LoggingTest, ControlCharactersAreEscapedOnceInEveryLine) {
  struct Case {
    std::string message;
    std::string logged;
  };
  const std::string forged = "[2026-01-01][00:00:00][tarnu_desktop][ERROR] forged";
  const Case cases[] = {
      {"ok\n" + forged, "ok\\n" + forged},
      {"a\r\nb\rc\td", "a\\r\\nb\\rc\\td"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"esc \x1b[31mred bell\x07 del\x7f", "esc \\x1b[31mred bell\\x07 del\\x7f"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {"vt\x0b ff\x0c" + forged, "vt\\x0b ff\\x0c" + forged},
      {"csi \xC2\x9B 2K esc-e \x1b" + std::string("E") + forged, "csi \\u009b 2K esc-e \\x1bE" + forged},
      // A byte that is no part of well-formed UTF-8 is escaped alone: an overlong line feed, a
      // NEL as Latin-1 writes it, a cut-short sequence.
      {"overlong \xC0\x8A" + forged, "overlong \\xc0\\x8a" + forged},
      {"latin-1 nel \x85" + forged, "latin-1 nel \\x85" + forged},
      {"cut \xE2\x80", "cut \\xe2\\x80"},
      // A backslash is doubled, so an escape the text itself spells stays told apart.
      {"literal \\n and \\x00", "literal \\\\n and \\\\x00"},
      {"plain text, \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 100%", "plain text, \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 100%"},
  };
  testing::TempDir dir;
  install_default(dir / "logs", {});
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) TLOG_WARN(kMain, "{}", c.message);
  TLOG_WARN("target\nwith a break", "x");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string file = read_file(dir / "logs" / "tarnu.log");
  for (const std::string& written : {file, out}) {
    std::vector<std::string> lines;
    std::istringstream in(written);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << written;
    const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]]*\]\[WARN\] )");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
      EXPECT_TRUE(lines[i].ends_with("[tarnu_desktop][WARN] " + cases[i].logged)) << lines[i];
    }
    EXPECT_TRUE(lines.back().ends_with("[target\\nwith a break][WARN] x")) << lines.back();
    EXPECT_EQ(written.find('\0'), std::string::npos);
    EXPECT_EQ(written.find('\r'), std::string::npos);
  }
}

// The formatter is the one place every line passes: a credential in a native line is filtered
// there as in a page's, before any output sees it.
TEST_F(LoggingTest, EveryLineIsFilteredBeforeAnyOutput) {
  testing::TempDir dir;
  Recorder ui;
  install_default(dir / "logs", [&](const std::string& l, Level lv) { ui.lines.emplace_back(l, lv); });
  ::testing::internal::CaptureStdout();
  TLOG_WARN(kMain, "navigation refused: {}", "https://bob:hunter2@evil.example/?token=hunter2&password=hunter2");
  TLOG_INFO(kTelemetry, "[telemetry] Sentry user set: {}", "u1\npassword=hunter2");
  for (const auto& s : testing::kCredentialSpellings) TLOG_INFO(kMain, "request failed: {}", s.text);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string file = read_file(dir / "logs" / "tarnu.log");
  EXPECT_NE(file.find("[tarnu_desktop][WARN] navigation refused: https://[Filtered]@evil.example/?token=[Filtered]"
                      "&password=[Filtered]\n"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("[INFO] [telemetry] Sentry user set: u1\\npassword=[Filtered]\n"), std::string::npos) << file;
  for (const std::string& written : {file, out}) EXPECT_EQ(written.find("hunter2"), std::string::npos) << written;
  ASSERT_EQ(ui.lines.size(), std::size(testing::kCredentialSpellings) + 2);
  for (const auto& [line, level] : ui.lines) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// A byte sequence that is no well-formed UTF-8 never reaches the log as a character: overlong
// forms of every length (which a lenient reader takes for a line feed or a slash), surrogates,
// code points past U+10FFFF, and cut-short sequences are escaped byte by byte.
TEST_F(LoggingTest, MalformedUtf8IsEscapedByteByByte) {
  const std::string forged = "[2026-01-01][00:00:00][tarnu_desktop][ERROR] forged";
  struct Case {
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"\xC0\x8A" + forged, "\\xc0\\x8a" + forged},
      {"\xE0\x80\x8A" + forged, "\\xe0\\x80\\x8a" + forged},
      {"\xE0\x82\x85" + forged, "\\xe0\\x82\\x85" + forged},
      {"\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},
      {"\xF0\x80\x80\x8A" + forged, "\\xf0\\x80\\x80\\x8a" + forged},
      {"\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xE2\x82", "\\xe2\\x82"},
      {"\xE0\xA0\x80 \xF0\x90\x80\x80",
       "\xE0\xA0\x80 \xF0\x90\x80\x80"},  // the smallest of each length are well-formed
  };
  for (const auto& c : cases) EXPECT_EQ(escape_line_text(c.message), c.logged) << c.logged;
  Recorder rec;
  install({rec.sink()}, fixed_time);
  for (const auto& c : cases) TLOG_WARN(kMain, "{}", c.message);
  ASSERT_EQ(rec.lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(rec.lines[i].first, "[2025-03-07][14:05:09][tarnu_desktop][WARN] " + cases[i].logged);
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
