// The real program's start-up failures.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnu::app {
namespace {

// The mode value is not one the URL parser accepts, so the pool cannot be built. The run must end
// with code 101 and a single stderr line before any logger exists.
TEST(Program, UnparsableDatabaseUrlEndsWithExitCode101AndOneLineOnStderr) {
  testing::TempDir dir;
  auto r = testing::run_process({TARNU_PROGRAM},
                                {{"DATABASE_URL", "sqlite:" + (dir / "x.db").string() + "?mode=nonsense"},
                                 {"XDG_DATA_HOME", dir.path().string()},
                                 {"DISPLAY", std::nullopt}},
                                std::chrono::seconds(30), dir.path().string());
  EXPECT_EQ(r.exit_code, 101);
  ASSERT_FALSE(r.err.empty());
  // The first newline sits at the last index only when the text holds exactly one newline and it
  // ends the text. For example, "error\n" gives 5 == 6 - 1.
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
  // A 0755 folder lets other users list it and read inside it, so only the modes the program
  // itself sets keep its files private there.
  fs::permissions(shared, fs::perms(0755));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms(0700));
  // Umask 022 would leave new files at 0644 and folders at 0755, so the 0600/0700 expected below
  // must come from the program. The old mask is restored right after the run, before any assertion
  // can return early.
  const mode_t old = ::umask(022);
  auto r = testing::run_process({TARNU_PROGRAM},
                                {{"DATABASE_URL", "sqlite:" + (shared / "tarnu.db").string() + "?mode=rwc"},
                                 {"XDG_DATA_HOME", (dir / "data").string()},
                                 {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt}},
                                std::chrono::seconds(60), dir.path().string());
  ::umask(old);
  // Any exit code other than -1 passes: with no display set, the run is expected to stop after
  // writing its files.
  ASSERT_NE(r.exit_code, -1) << r.err;
  // It got as far as the database and its log (no display ends it after that).
  for (const char* name : {"tarnu.db", "tarnu.db-wal", "tarnu.db-shm"})
    ASSERT_TRUE(fs::exists(shared / name)) << name << "\n" << r.err;
  std::size_t seen = 0;
  // The iterator yields only what lies below each root, not the root itself, so the modes of the
  // three roots the test made are not checked.
  for (const fs::path& top : {shared, dir / "data", dir / "run"}) {
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      // lstat judges a symlink by its own mode rather than by its target's.
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
      // Folders must be 0700 and every other entry 0600; the & 0777 masks off the file type bits.
      const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
      EXPECT_EQ(st.st_mode & 0777, want) << it->path();
      ++seen;
    }
  }
  EXPECT_TRUE(fs::exists(dir / "data" / "com.tarnu.app" / "logs")) << r.err;
  // The three database files plus com.tarnu.app and its logs folder make five, so a walk that
  // found nothing cannot pass.
  EXPECT_GE(seen, 5u);
}

// A start that can neither take the single-instance lock nor hand over ends with a clear
// error instead of running beside another instance on the same data; a lock folder another
// user made first is not used.
TEST(Program, AStartThatCannotTakeTheLockDoesNotRun) {
  namespace fs = std::filesystem;
  // The uid names the fallback lock folder under TMPDIR that is used when XDG_RUNTIME_DIR is
  // unset.
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* what;
    bool runtime_dir;  // XDG_RUNTIME_DIR is set (else unset, and the folder is in TMPDIR)
    std::function<void(const fs::path& folder)> plant;
    const char* error;
    bool data_folder = false;  // planted in the application-data folder (else the runtime folder)
  };
  // Plants that use this make the folder 0700 and this user's, so the planted entry is the only
  // fault in the case.
  auto private_folder = [](const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
  };
  const std::vector<Case> cases = {
      {"the lock a folder", true,
       [&](const fs::path& f) {
         private_folder(f);
         fs::create_directory(f / "instance.lock");
       },
       "is not a file of this user's"},
      {"the lock a link to /dev/null", true,
       [&](const fs::path& f) {
         private_folder(f);
         fs::create_symlink("/dev/null", f / "instance.lock");
       },
       "is not a file of this user's"},
      {"the lock a pipe", true,
       [&](const fs::path& f) {
         private_folder(f);
         ASSERT_EQ(::mkfifo((f / "instance.lock").c_str(), 0600), 0);
       },
       "is not a file of this user's"},
      {"the lock another user's file", true,
       [&](const fs::path& f) {
         private_folder(f);
         std::ofstream(f / "instance.lock") << "";
         // uid and gid 65534 serve as the other user; chown to them takes root.
         ASSERT_EQ(::chown((f / "instance.lock").c_str(), 65534, 65534), 0);
       },
       "is not a file of this user's"},
      {"the folder a link to a folder of ours", true,
       [&](const fs::path& f) {
         private_folder(f.string() + ".real");
         // The path is a link to a private folder of this user's, and it must still be refused,
         // because the name itself is not a folder.
         fs::create_directory_symlink(f.string() + ".real", f);
       },
       "is not a folder of this user's"},
      {"the folder a file", true, [&](const fs::path& f) { std::ofstream(f) << ""; }, "is not a folder of this user's"},
      {"TMPDIR's folder made first by another user", false,
       [&](const fs::path& f) {
         private_folder(f);
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "is not a folder of this user's"},
      {"TMPDIR's folder another user's, open to all", false,
       [&](const fs::path& f) {
         // Opening the folder to all changes nothing: it is still another user's, so the same
         // error is expected.
         fs::create_directories(f);
         fs::permissions(f, fs::perms(0777));
         ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
       },
       "is not a folder of this user's"},
      {"the data folder's lock a folder", true,
       [&](const fs::path& f) {
         private_folder(f);
         fs::create_directory(f / "instance.lock");
       },
       "is not a file of this user's", true},
      {"the data folder's lock a link to a file of ours", true,
       [&](const fs::path& f) {
         private_folder(f);
         std::ofstream(f / "elsewhere") << "";
         fs::create_symlink(f / "elsewhere", f / "instance.lock");
       },
       "is not a file of this user's", true},
      {"the data folder's lock a pipe", true,
       [&](const fs::path& f) {
         private_folder(f);
         ASSERT_EQ(::mkfifo((f / "instance.lock").c_str(), 0600), 0);
       },
       "is not a file of this user's", true},
      {"the data folder's lock another user's file", true,
       [&](const fs::path& f) {
         private_folder(f);
         std::ofstream(f / "instance.lock") << "";
         ASSERT_EQ(::chown((f / "instance.lock").c_str(), 65534, 65534), 0);
       },
       "is not a file of this user's", true},
  };
  // The skip comes after the cases are built and before any of them runs, because their plants
  // chown to another user.
  if (::getuid() != 0) GTEST_SKIP() << "making another user's files takes root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms(0700));
    fs::create_directories(dir / "tmp");
    // The lock folder sits under XDG_RUNTIME_DIR when that is set, else under TMPDIR with the uid
    // as a suffix. Since the test runs as root, that is tmp/com.tarnu.app-0.
    const fs::path runtime_folder = c.runtime_dir ? dir / "run" / "com.tarnu.app"
                                                  : dir / "tmp" / ("com.tarnu.app-" + uid);
    // Cases with data_folder plant under XDG_DATA_HOME instead; runtime_folder is still checked
    // for a socket afterwards.
    const fs::path folder = c.data_folder ? dir / "data" / "com.tarnu.app" : runtime_folder;
    c.plant(folder);
    std::map<std::string, std::optional<std::string>> env = {{"XDG_DATA_HOME", (dir / "data").string()},
                                                             {"TMPDIR", (dir / "tmp").string()},
                                                             {"DATABASE_URL", std::nullopt},
                                                             {"DISPLAY", std::nullopt},
                                                             {"WAYLAND_DISPLAY", std::nullopt}};
    // This is set after the initializer so that one map serves both the set and the unset case.
    env["XDG_RUNTIME_DIR"] = c.runtime_dir ? std::optional<std::string>((dir / "run").string()) : std::nullopt;
    auto r = testing::run_process({TARNU_PROGRAM}, env, std::chrono::seconds(60), dir.path().string());
    // Exit code 1 with three parts of one message: the lock failure, the reason for this case, and
    // what running would risk.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("the single-instance lock cannot be taken"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("another instance could be working on the same data"), std::string::npos) << r.err;
    // Nothing was made in a folder that is not this user's, and nothing listens.
    EXPECT_FALSE(fs::exists(folder / "instance.sock")) << r.err;
    EXPECT_FALSE(fs::exists(runtime_folder / "instance.sock")) << r.err;
  }
}

// A .env above the working folder that is another user's, or that others may write, is skipped
// whole with a line in the log; one of this user's that nobody else may write gives the database.
TEST(Program, ADotEnvOthersCouldWriteIsSkippedWithALogLine) {
  namespace fs = std::filesystem;
  // The chown of the .env file to uid 65534 takes root.
  if (::getuid() != 0) GTEST_SKIP() << "making another user's files takes root";
  struct Case {
    const char* what;
    uid_t owner;
    fs::perms mode;
    const char* logged;  // nullptr: read
  } cases[] = {
      {"another user's", 65534, fs::perms(0644), "it belongs to another user (uid 65534)"},
      {"writable by its group", ::getuid(), fs::perms(0620), "other users may write it (mode 0620)"},
      {"this user's alone", ::getuid(), fs::perms(0600), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    fs::create_directories(dir / "work/below");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms(0700));
    const fs::path env_file = dir / "work/.env";
    const fs::path named = dir / "named.db";
    // The file names its own database, so which database file exists afterwards shows whether the
    // file was read.
    std::ofstream(env_file) << "LD_PRELOAD=/nowhere/lib.so\nDATABASE_URL=sqlite:" << named.string() << "?mode=rwc\n";
    // A gid of -1 tells chown to leave the group unchanged.
    ASSERT_EQ(::chown(env_file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    // The mode is set after the chown; 0620 gives only the group write access, and that alone must
    // be enough to skip the file.
    fs::permissions(env_file, c.mode);
    // The working folder is work/below, one level under the .env file, so the program has to look
    // upward to find it.
    auto r = testing::run_process({TARNU_PROGRAM},
                                  {{"XDG_DATA_HOME", (dir / "data").string()},
                                   {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                   {"DATABASE_URL", std::nullopt},
                                   {"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt}},
                                  std::chrono::seconds(60), (dir / "work/below").string());
    ASSERT_NE(r.exit_code, -1) << r.err;
    std::ifstream in(dir / "data/com.tarnu.app/logs/tarnu.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The start line proves the log was written at all, so a missing warning below means
    // something.
    ASSERT_NE(log.find(" starting"), std::string::npos) << r.err;
    if (c.logged) {
      EXPECT_NE(log.find("[WARN] the .env file " + env_file.string() + " is skipped: " + c.logged), std::string::npos)
          << log;
      // A skipped file leaves DATABASE_URL unset, so the default database under the data folder is
      // made instead of named.db.
      EXPECT_FALSE(fs::exists(named));
      EXPECT_TRUE(fs::exists(dir / "data/com.tarnu.app/tarnu.db"));
    } else {
      // When the file is read, no skip warning of any kind may appear.
      EXPECT_EQ(log.find("is skipped"), std::string::npos) << log;
      EXPECT_TRUE(fs::exists(named));
    }
  }
}

}  // namespace
}  // namespace tarnu::app
