#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/single_instance.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {
namespace {

struct Received {
  std::mutex m;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
};

TEST(SingleInstance, SecondStartHandsOverArgumentsAndWorkingDirectory) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  Received got;
  SingleInstance::Outcome first{}, second{};
  auto primary = SingleInstance::acquire(
      folder, {}, "/",
      [&](std::vector<std::string> a, std::string cwd) {
        std::lock_guard lk(got.m);
        got.calls.emplace_back(std::move(a), std::move(cwd));
      },
      first);
  ASSERT_EQ(first, SingleInstance::Outcome::Primary);
  ASSERT_NE(primary, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto none = SingleInstance::acquire(folder, {"--x", "y z"}, "/work", {}, second);
  EXPECT_EQ(second, SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(none, nullptr);
  {
    std::lock_guard lk(got.m);
    ASSERT_EQ(got.calls.size(), 1u);  // acknowledged only after the callback ran
    EXPECT_EQ(got.calls[0].first, (std::vector<std::string>{"--x", "y z"}));
    EXPECT_EQ(got.calls[0].second, "/work");
  }

  // Once the first instance is gone, the next start becomes the instance.
  primary.reset();
  SingleInstance::Outcome third{};
  auto again = SingleInstance::acquire(folder, {}, "/", {}, third);
  EXPECT_EQ(third, SingleInstance::Outcome::Primary);
}

TEST(SingleInstance, StaleSocketMeansBecomeTheInstance) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::ofstream(folder / "instance.sock") << "left over";
  SingleInstance::Outcome outcome{};
  auto primary = SingleInstance::acquire(folder, {}, "/", {}, outcome);
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
}

TEST(SingleInstance, RegistrationNobodyAnswersOnIsUnreachable) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // Someone holds the lock but never listens.
  int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  SingleInstance::Outcome outcome{};
  auto none = SingleInstance::acquire(folder, {}, "/", {}, outcome);
  EXPECT_EQ(outcome, SingleInstance::Outcome::Unreachable);
  EXPECT_EQ(none, nullptr);
  ::close(fd);
}

}  // namespace
}  // namespace tarnu::platform
