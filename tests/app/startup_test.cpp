// Start-up inputs: the .env file and the database URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "capture/capture_commands.hpp"
#include "core/run_settings.hpp"
#include "core/telemetry.hpp"
#include "platform/env_file.hpp"
#include "support/test_support.hpp"

// Declared here so environment() can walk the process's variables entry by entry.
extern char** environ;

namespace tarnu::app {
namespace {

using testing::TempDir;

// Sets or unsets variables for one test and puts them back afterwards; the settings a .env gave
// are dropped with it.
class EnvGuard {
 public:
  // Puts each variable back to what it held before this guard first touched it, unsetting the ones
  // that were absent.
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // Drops whatever a .env loaded during the test; otherwise a DATABASE_URL given by one test's
    // file would still answer resolve_database_url() in the next test.
    core::set_env_file_settings({});
  }
  // A nullopt value unsets the variable. Only the first call for a name records the old value, so
  // setting the same name twice still restores the value from before the test.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  // Maps each name to its value before the test, where nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Each case sets all three variables, so no case depends on the one before. A set DATABASE_URL is
// returned verbatim, even when empty. Otherwise the URL is built from XDG_DATA_HOME, or from
// HOME/.local/share when that is unset. For example, with XDG_DATA_HOME=/tmp/d the result is
// sqlite:/tmp/d/com.tarnu.app/tarnu.db?mode=rwc.
TEST(DatabaseUrlResolution, Table) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> database_url;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"set verbatim", "sqlite:/elsewhere/x.db", dir.path().string(), "/root", "sqlite:/elsewhere/x.db"},
      {"empty is used as it is", "", dir.path().string(), "/root", ""},
      {"not valid UTF-8 counts as unset", std::string("sqlite:/elsewhere/caf\xe9.db"), dir.path().string(), "/root",
       "sqlite:" + (dir / "com.tarnu.app/tarnu.db").string() + "?mode=rwc"},
      {"unset: roaming folder", std::nullopt, dir.path().string(), "/root",
       "sqlite:" + (dir / "com.tarnu.app/tarnu.db").string() + "?mode=rwc"},
      {"unset, no XDG: home", std::nullopt, std::nullopt, dir.path().string(),
       "sqlite:" + (dir / ".local/share/com.tarnu.app/tarnu.db").string() + "?mode=rwc"},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case restores the variables at the end of that iteration, before the
    // next case sets its own.
    EnvGuard env;
    env.set("DATABASE_URL", c.database_url);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(resolve_database_url(), c.expected) << c.name;
  }
  // The folder was created, private to its owner.
  auto folder = dir / "com.tarnu.app";
  // The folder comes from the cases that point XDG_DATA_HOME at dir. Masking with perms::all and
  // comparing to owner_all requires mode 0700 exactly.
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// XDG_DATA_HOME names a plain file, so no folder can be made below it. The URL is still derived
// from that path rather than failing or falling back to HOME.
TEST(DatabaseUrlResolution, FolderThatCannotBeCreatedIsIgnored) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  EnvGuard env;
  env.set("DATABASE_URL", std::nullopt);
  env.set("XDG_DATA_HOME", (dir / "blocker").string());
  EXPECT_EQ(resolve_database_url(), "sqlite:" + (dir / "blocker/com.tarnu.app/tarnu.db").string() + "?mode=rwc");
}

// The process's whole environment, entry by entry.
std::set<std::string> environment() {
  std::set<std::string> entries;
  // Walks environ up to its null terminator. A set makes the before/after comparison ignore the
  // order of entries.
  for (char** e = environ; *e; ++e) entries.emplace(*e);
  return entries;
}

// `text` as a .env file of this user's that nobody else may write.
void write_env_file(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // changed.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  // Mode 0600 lets the file pass the owner and mode check that load_dotenv applies.
  std::filesystem::permissions(file, std::filesystem::perms(0600));
}

// The rules shown here: repeated names are kept in file order, and an optional export prefix and
// spaces around = are accepted. Double quotes take backslash escapes, single quotes keep #
// literally, and an unquoted value ends before " #". Parsing stops at the first malformed line, so
// TARNU_T_F never appears.
TEST(EnvFile, ParsesInFileOrderAndStopsAtAMalformedLine) {
  auto parsed = platform::parse_env_text(
      "# comment\n"
      "TARNU_T_A=one\n"
      "export TARNU_T_B = \"two words\"\n"
      "TARNU_T_C='single # kept'\n"
      "TARNU_T_D=plain # comment\n"
      "TARNU_T_E=\"tab\\tand \\\"quote\\\"\"\n"
      "TARNU_T_A=again\n"
      "this line is malformed\n"
      "TARNU_T_F=never\n");
  EXPECT_TRUE(parsed.malformed);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"TARNU_T_A", "one"},   {"TARNU_T_B", "two words"},          {"TARNU_T_C", "single # kept"},
      {"TARNU_T_D", "plain"}, {"TARNU_T_E", "tab\tand \"quote\""}, {"TARNU_T_A", "again"}};
  EXPECT_EQ(parsed.variables, expected);
  // Each line is malformed on its own: an empty name, a space inside the name, or an unterminated
  // double or single quote.
  for (const char* malformed : {"=no name\n", "NAME WITH SPACE=1\n", "NAME=\"unterminated\n", "NAME='open\n"})
    EXPECT_TRUE(platform::parse_env_text(malformed).malformed) << malformed;
}

// A .env gives the program its four settings and nothing else: no variable of it reaches the
// environment that the web engine's processes inherit (LD_PRELOAD would run a library in them,
// http_proxy would route the program's requests), and a setting already in the environment
// keeps the environment's value.
TEST(EnvFile, GivesTheProgramsSettingsAndPutsNothingIntoTheEnvironment) {
  TempDir dir;
  write_env_file(dir / ".env", "LD_PRELOAD=" + (dir / "lib.so").string() +
                                   "\n"
                                   "http_proxy=http://127.0.0.1:9/\n"
                                   "TARNU_T_OTHER=x\n"
                                   "DATABASE_URL=sqlite:/from/dotenv.db\n"
                                   "export MIN_INTERVAL_SECS=\"40\"\n"
                                   "MAX_INTERVAL_SECS=50 # the environment's wins\n"
                                   "USE_WEBP_SCREENSHOTS='false'\n"
                                   "MIN_INTERVAL_SECS=99\n"
                                   "broken line\n"
                                   "DATABASE_URL=sqlite:/after/the/break.db\n");
  EnvGuard env;
  for (auto n :
       {"LD_PRELOAD", "http_proxy", "TARNU_T_OTHER", "DATABASE_URL", "MIN_INTERVAL_SECS", "USE_WEBP_SCREENSHOTS"})
    env.set(n, std::nullopt);
  env.set("MAX_INTERVAL_SECS", "60");
  const auto before = environment();
  // The broken line makes the call return false, yet the lines before it still take effect; the
  // DATABASE_URL after the break is never seen.
  EXPECT_FALSE(platform::load_env_file(dir / ".env"));  // the broken line
  // Loading added, changed and removed no environment entry at all.
  EXPECT_EQ(environment(), before);
  EXPECT_EQ(resolve_database_url(), "sqlite:/from/dotenv.db");
  // The .env names MIN_INTERVAL_SECS twice, 40 and then 99, and the earlier value is the one used.
  EXPECT_EQ(capture::interval_from_env("MIN_INTERVAL_SECS"), 40u);  // the first of the two
  // The environment's 60 wins over the file's 50.
  EXPECT_EQ(capture::interval_from_env("MAX_INTERVAL_SECS"), 60u);
  EXPECT_FALSE(capture::use_jpeg_from_env());
  // Variables outside the program's settings are not even offered through run_setting.
  for (auto n : {"LD_PRELOAD", "http_proxy", "TARNU_T_OTHER"}) EXPECT_EQ(core::run_setting(n), std::nullopt) << n;
}

// Only a .env of this user's that nobody else may write is read; another is skipped whole, with
// the line the program logs once its log exists, and leaves the environment as it was.
TEST(EnvFile, AFileOfAnotherUserOrOpenToOthersIsSkipped) {
  struct Case {
    const char* what;
    uid_t owner;
    unsigned mode;
    std::string note;  // empty: read
  };
  const uid_t me = ::getuid();
  const std::string only = "; only a .env of this user's that nobody else may write is read";
  std::vector<Case> cases = {
      {"ours, 0600", me, 0600, ""},
      {"ours, readable by all", me, 0644, ""},
      {"ours, group-writable", me, 0660, ": other users may write it (mode 0660)" + only},
      {"ours, world-writable", me, 0646, ": other users may write it (mode 0646)" + only},
      {"ours, writable by all", me, 0666, ": other users may write it (mode 0666)" + only},
  };
  // Giving a file to another uid with chown works only as root, so these cases run only then.
  if (me == 0) {
    cases.push_back({"another user's", 65534, 0644, ": it belongs to another user (uid 65534)" + only});
    cases.push_back({"another user's, private", 65534, 0600, ": it belongs to another user (uid 65534)" + only});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directories(dir / "work/below");
    const auto file = dir / "work/.env";
    write_env_file(file, "LD_PRELOAD=/nowhere/lib.so\nTARNU_T_FOREIGN=1\nDATABASE_URL=sqlite:/from/dotenv.db\n");
    // A gid of -1 leaves the group unchanged; for a caller who is not root, chown to its own uid
    // succeeds.
    ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    EnvGuard env;
    for (auto n : {"LD_PRELOAD", "TARNU_T_FOREIGN", "DATABASE_URL"}) env.set(n, std::nullopt);
    const auto before = environment();
    auto old_cwd = std::filesystem::current_path();
    // The working directory is one level below the file, so load_dotenv has to look upward to find
    // work/.env.
    std::filesystem::current_path(dir / "work/below");
    const std::string note = platform::load_dotenv();
    // The working directory is process-wide, so it is restored before any result is checked.
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(environment(), before);
    // An empty expected note means the file must be accepted and its DATABASE_URL used.
    if (c.note.empty()) {
      EXPECT_EQ(note, "");
      EXPECT_EQ(core::run_setting("DATABASE_URL"), "sqlite:/from/dotenv.db");
    } else {
      EXPECT_EQ(note, "the .env file " + file.string() + " is skipped" + c.note);
      EXPECT_EQ(core::run_setting("DATABASE_URL"), std::nullopt);
    }
  }
}

TEST(EnvFile, IsFoundInTheNearestAncestorAndCanSetTheDatabaseUrl) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  write_env_file(dir / "a/.env", "DATABASE_URL=sqlite:/from/dotenv.db\n");
  write_env_file(dir / ".env", "DATABASE_URL=sqlite:/too/far.db\n");
  // The search stops at the nearest .env, a/.env, and never reaches the one in dir.
  EXPECT_EQ(platform::find_env_file(dir / "a/b/c"), dir / "a/.env");
  EnvGuard env;
  env.set("DATABASE_URL", std::nullopt);
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "a/b/c");
  EXPECT_EQ(platform::load_dotenv(), "");
  std::filesystem::current_path(old_cwd);
  // The value still answers after the working directory is put back, because it lives in the run
  // settings until the guard clears them.
  EXPECT_EQ(resolve_database_url(), "sqlite:/from/dotenv.db");
}

TEST(EnvFile, MissingFileIsNoError) {
  TempDir dir;
  // An absent file makes the call return false without throwing.
  EXPECT_FALSE(platform::load_env_file(dir / ".env"));
}

// The file is read whole: one larger than a .env may be, or no regular file, is refused before
// any of it is read, and sets nothing.
TEST(EnvFile, RefusesALargeFileOrAnyOtherKindBeforeReadingIt) {
  TempDir dir;
  const std::uint64_t limit = platform::kMaxEnvFileBytes;
  // MIN_INTERVAL_SECS=1 and then comment lines up to exactly `size` bytes.
  auto padded = [](std::uint64_t size) {
    // The text is 21 bytes up to and including "#". With size-22 filler bytes and a final newline
    // it totals exactly `size`. For example, size 100 gives 21 + 78 + 1.
    std::string text = "MIN_INTERVAL_SECS=1\n#";
    text += std::string(static_cast<std::size_t>(size) - text.size() - 1, 'x');
    return text + "\n";
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;  // empty: the file is read
  } cases[] = {
      {"at the limit", [&](const auto& f) { write_env_file(f, padded(limit)); }, ""},
      {"one byte past it", [&](const auto& f) { write_env_file(f, padded(limit + 1)); },
       fmt::format(" is {} bytes, more than the {} bytes a .env file may have; it is not read", limit + 1, limit)},
      {"10 GiB of holes",
       [](const auto& f) {
         // ftruncate makes a sparse file of 10 GiB without writing any data, so refusing it relies
         // on the reported size rather than on reading the file.
         int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(10ull << 30)), 0);
         ::close(fd);
       },
       fmt::format(" is {} bytes, more than the {} bytes a .env file may have; it is not read", 10ull << 30, limit)},
      {"a pipe nobody writes to", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       " is not a regular file"},
      {"a folder", [](const auto& f) { std::filesystem::create_directory(f); }, " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = dir / ".env";
    // Clears what the previous case left, such as a folder or a FIFO, before this case makes its
    // own.
    std::filesystem::remove_all(file);
    c.make(file);
    EnvGuard env;
    env.set("MIN_INTERVAL_SECS", std::nullopt);
    std::string error;
    // On refusal, `error` receives the path followed by the reason.
    const bool loaded = platform::load_env_file(file, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << error;
      EXPECT_EQ(core::run_setting("MIN_INTERVAL_SECS"), "1");
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(error, file.string() + c.error);
      EXPECT_EQ(core::run_setting("MIN_INTERVAL_SECS"), std::nullopt);
    }
  }
}

// The macro is a string literal joined to the prefix at compile time.
TEST(Startup, ReleaseName) { EXPECT_EQ(core::release_name(), "tarnu-desktop@" TARNU_PROJECT_VERSION); }

TEST(Startup, StateStartsAtItsInitialValues) {
  TempDir dir;
  EnvGuard env;
  env.set("DATABASE_URL", "sqlite:" + (dir / "s.db").string() + "?mode=rwc");
  StartedCore started = start_core();
  const core::AppState& s = started.state;
  ASSERT_NE(s.db, nullptr);
  // The pool is expected not to be lazy.
  EXPECT_FALSE(s.db->is_lazy());
  auto& timer_state = *started.subsystems.timer;
  {
    // The scope releases this lock before the session is locked again further down.
    auto session = timer_state.session.lock();
    EXPECT_EQ(session->status, timer::TimerStatus::Stopped);
    EXPECT_FALSE(session->commands.has_value());
    EXPECT_FALSE(session->id.has_value());
    EXPECT_FALSE(session->start.has_value());
  }
  EXPECT_EQ(timer_state.activity.key_presses.load(), 0u);
  EXPECT_FALSE(timer_state.activity_enabled.load());
  EXPECT_FALSE(timer_state.running.load());
  {
    // Released at the end of the block, like the session lock above.
    auto cs = started.subsystems.capture->lock();
    EXPECT_EQ(cs->generation, 0u);
    EXPECT_EQ(cs->status, capture::CaptureStatus::Stopped);
    EXPECT_FALSE(cs->commands.has_value());
  }
  // Copies share the subsystems' state.
  SubsystemState copy = started.subsystems;
  copy.timer->session.lock()->status = timer::TimerStatus::Running;
  EXPECT_EQ(timer_state.session.lock()->status, timer::TimerStatus::Running);
}

}  // namespace
}  // namespace tarnu::app
