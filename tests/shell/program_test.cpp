// The real program's start-up failures.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace tarnu {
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

}  // namespace
}  // namespace tarnu
