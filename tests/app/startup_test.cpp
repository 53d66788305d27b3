// Start-up inputs: the .env file and the database URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/startup.hpp"
#include "core/telemetry.hpp"
#include "platform/env_file.hpp"
#include "support/test_support.hpp"

namespace tarnu::app {
namespace {

using testing::TempDir;

// Sets or unsets variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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
    EnvGuard env;
    env.set("DATABASE_URL", c.database_url);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(resolve_database_url(), c.expected) << c.name;
  }
  // The folder was created, private to its owner.
  auto folder = dir / "com.tarnu.app";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(DatabaseUrlResolution, FolderThatCannotBeCreatedIsIgnored) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  EnvGuard env;
  env.set("DATABASE_URL", std::nullopt);
  env.set("XDG_DATA_HOME", (dir / "blocker").string());
  EXPECT_EQ(resolve_database_url(), "sqlite:" + (dir / "blocker/com.tarnu.app/tarnu.db").string() + "?mode=rwc");
}

TEST(EnvFile, LoadsWithoutOverridingAndStopsAtAMalformedLine) {
  TempDir dir;
  std::ofstream(dir / ".env") << "# comment\n"
                                 "TARNU_T_A=one\n"
                                 "export TARNU_T_B = \"two words\"\n"
                                 "TARNU_T_PRESET=from-file\n"
                                 "TARNU_T_C='single # kept'\n"
                                 "TARNU_T_D=plain # comment\n"
                                 "this line is malformed\n"
                                 "TARNU_T_E=never\n";
  EnvGuard env;
  for (auto n : {"TARNU_T_A", "TARNU_T_B", "TARNU_T_C", "TARNU_T_D", "TARNU_T_E"}) env.set(n, std::nullopt);
  env.set("TARNU_T_PRESET", "from-environment");
  EXPECT_FALSE(platform::load_env_file(dir / ".env"));
  EXPECT_STREQ(std::getenv("TARNU_T_A"), "one");
  EXPECT_STREQ(std::getenv("TARNU_T_B"), "two words");
  EXPECT_STREQ(std::getenv("TARNU_T_PRESET"), "from-environment");
  EXPECT_STREQ(std::getenv("TARNU_T_C"), "single # kept");
  EXPECT_STREQ(std::getenv("TARNU_T_D"), "plain");
  EXPECT_EQ(std::getenv("TARNU_T_E"), nullptr);
}

TEST(EnvFile, IsFoundInTheNearestAncestorAndCanSetTheDatabaseUrl) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b/c");
  std::ofstream(dir / "a/.env") << "DATABASE_URL=sqlite:/from/dotenv.db\n";
  std::ofstream(dir / ".env") << "DATABASE_URL=sqlite:/too/far.db\n";
  EXPECT_EQ(platform::find_env_file(dir / "a/b/c"), dir / "a/.env");
  EnvGuard env;
  env.set("DATABASE_URL", std::nullopt);
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "a/b/c");
  platform::load_dotenv();
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(resolve_database_url(), "sqlite:/from/dotenv.db");
}

TEST(EnvFile, MissingFileIsNoError) {
  TempDir dir;
  EXPECT_FALSE(platform::load_env_file(dir / ".env"));
}

// The file is read whole: one larger than a .env may be, or no regular file, is refused before
// any of it is read, and sets nothing.
TEST(EnvFile, RefusesALargeFileOrAnyOtherKindBeforeReadingIt) {
  TempDir dir;
  const std::uint64_t limit = platform::kMaxEnvFileBytes;
  // TARNU_T_SIZE=1 and then comment lines up to exactly `size` bytes.
  auto padded = [](std::uint64_t size) {
    std::string text = "TARNU_T_SIZE=1\n#";
    text += std::string(static_cast<std::size_t>(size) - text.size() - 1, 'x');
    return text + "\n";
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;  // empty: the file is read
  } cases[] = {
      {"at the limit", [&](const auto& f) { std::ofstream(f, std::ios::binary) << padded(limit); }, ""},
      {"one byte past it", [&](const auto& f) { std::ofstream(f, std::ios::binary) << padded(limit + 1); },
       fmt::format(" is {} bytes, more than the {} bytes a .env file may have; it is not read", limit + 1, limit)},
      {"10 GiB of holes",
       [](const auto& f) {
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
    std::filesystem::remove_all(file);
    c.make(file);
    EnvGuard env;
    env.set("TARNU_T_SIZE", std::nullopt);
    std::string error;
    const bool loaded = platform::load_env_file(file, &error);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << error;
      EXPECT_STREQ(std::getenv("TARNU_T_SIZE"), "1");
    } else {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(error, file.string() + c.error);
      EXPECT_EQ(std::getenv("TARNU_T_SIZE"), nullptr);
    }
  }
}

TEST(Startup, ReleaseName) { EXPECT_EQ(core::release_name(), "tarnu-desktop@" TARNU_PROJECT_VERSION); }

TEST(Startup, StateStartsAtItsInitialValues) {
  TempDir dir;
  EnvGuard env;
  env.set("DATABASE_URL", "sqlite:" + (dir / "s.db").string() + "?mode=rwc");
  StartedCore started = start_core();
  const core::AppState& s = started.state;
  ASSERT_NE(s.db, nullptr);
  EXPECT_FALSE(s.db->is_lazy());
  auto& timer_state = *started.subsystems.timer;
  {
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
