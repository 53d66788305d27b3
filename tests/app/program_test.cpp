// The real program's start-up failures.
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnu::app {
namespace {

TEST(Program, UnparsableDatabaseUrlEndsWithExitCode101AndOneLineOnStderr) {
  testing::TempDir dir;
  auto r = testing::run_process({TARNU_PROGRAM},
                                {{"DATABASE_URL", "sqlite:" + (dir / "x.db").string() + "?mode=nonsense"},
                                 {"XDG_DATA_HOME", dir.path().string()},
                                 {"DISPLAY", std::nullopt}},
                                std::chrono::seconds(30), dir.path().string());
  EXPECT_EQ(r.exit_code, 101);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // exactly one line
  EXPECT_NE(r.err.find("Failed to create lazy pool: "), std::string::npos) << r.err;
  // Nothing was logged: the logger did not exist yet.
  EXPECT_FALSE(std::filesystem::exists(dir / "com.tarnu.app/logs/tarnu.log"));
}

// A database in a folder other users can read (DATABASE_URL into a shared folder), and
// everything else the program writes on its way up, is its user's alone, even when the
// program is started with a permissive umask.
TEST(Program, EverythingItWritesIsPrivateWhereverDatabaseUrlPoints) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms(0700));
  const mode_t old = ::umask(022);
  auto r = testing::run_process({TARNU_PROGRAM},
                                {{"DATABASE_URL", "sqlite:" + (shared / "tarnu.db").string() + "?mode=rwc"},
                                 {"XDG_DATA_HOME", (dir / "data").string()},
                                 {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt}},
                                std::chrono::seconds(60), dir.path().string());
  ::umask(old);
  ASSERT_NE(r.exit_code, -1) << r.err;
  // It got as far as the database and its log (no display ends it after that).
  for (const char* name : {"tarnu.db", "tarnu.db-wal", "tarnu.db-shm"})
    ASSERT_TRUE(fs::exists(shared / name)) << name << "\n" << r.err;
  std::size_t seen = 0;
  for (const fs::path& top : {shared, dir / "data", dir / "run"}) {
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
      const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
      EXPECT_EQ(st.st_mode & 0777, want) << it->path();
      ++seen;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "com.tarnu.app" / "logs")) << r.err;
  EXPECT_GE(seen, 5u);
}

}  // namespace
}  // namespace tarnu::app
