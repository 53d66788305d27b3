#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
      folder, dir / "data", {}, "/",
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

  auto none = SingleInstance::acquire(folder, dir / "data", {"--x", "y z"}, "/work", {}, second);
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
  auto again = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, third);
  EXPECT_EQ(third, SingleInstance::Outcome::Primary);
}

TEST(SingleInstance, StaleSocketMeansBecomeTheInstance) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::ofstream(folder / "instance.sock") << "left over";
  SingleInstance::Outcome outcome{};
  auto primary = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, outcome);
  EXPECT_EQ(outcome, SingleInstance::Outcome::Primary);
}

// Whether an instance runs is the lock's to say: a start that finds it held ends, answered
// or not, and nothing about the socket changes that.
TEST(SingleInstance, AHeldLockMeansAnotherInstanceWhateverTheSocket) {
  struct Case {
    const char* what;
    bool socket_listens;  // a listener that never reads nor answers
  } cases[] = {{"no socket at all", false}, {"a socket nobody serves", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    auto folder = dir / "com.tarnu.app";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    int fd = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    int listener = -1;
    if (c.socket_listens) {
      listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener, 8), 0);
    }
    SingleInstance::Outcome outcome{};
    auto none = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, outcome);
    EXPECT_EQ(outcome, SingleInstance::Outcome::NotAnswered);
    EXPECT_EQ(none, nullptr);
    if (listener >= 0) ::close(listener);
    ::close(fd);
  }
}

// An instance folder that cannot be made its owner's only is not used: others could reach the
// lock and the socket through it. procfs refuses every change of mode, as some mounted file
// systems do, and this process's folder there is ours and readable by all.
TEST(SingleInstance, AFolderThatCannotBeMadeOwnerOnlyIsNotUsed) {
  testing::TempDir dir;
  const auto folder = std::filesystem::path("/proc") / std::to_string(::getpid());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, ::getuid());
  ASSERT_NE(st.st_mode & 0077, 0u);
  SingleInstance::Outcome outcome{};
  try {
    auto instance = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, outcome);
    ADD_FAILURE() << "a folder open to others was used";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is open to other users and cannot be made its owner's only"),
              std::string::npos)
        << e.what();
  }
}

// One instance per data folder, whatever runtime folder a start has (another XDG_RUNTIME_DIR,
// or none under cron or ssh): a start that finds the data folder's lock held by an instance it
// cannot reach does not run and leaves nothing listening. A start in the instance's own runtime
// folder still hands over, and instances on other data folders in other sessions run beside it.
TEST(SingleInstance, OneInstancePerDataFolderWhateverTheRuntimeFolder) {
  testing::TempDir dir;
  const auto data = dir / "data/com.tarnu.app";
  const auto run = [&](const char* name) { return dir / name / "com.tarnu.app"; };
  std::mutex m;
  int handed = 0;
  SingleInstance::Outcome first{};
  auto primary = SingleInstance::acquire(
      run("run1"), data, {}, "/",
      [&](std::vector<std::string>, std::string) {
        std::lock_guard lk(m);
        ++handed;
      },
      first);
  ASSERT_EQ(first, SingleInstance::Outcome::Primary);
  struct stat st {};
  ASSERT_EQ(::lstat((data / "instance.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char* what;
    std::filesystem::path runtime;
    std::filesystem::path data;
    SingleInstance::Outcome outcome;
  } cases[] = {
      {"another runtime folder, the same data", run("run2"), data, SingleInstance::Outcome::DataInUse},
      {"the same runtime folder, the same data", run("run1"), data, SingleInstance::Outcome::HandedOver},
      {"the same runtime folder, other data", run("run1"), dir / "other/com.tarnu.app",
       SingleInstance::Outcome::HandedOver},
      {"another runtime folder, other data", run("run3"), dir / "other/com.tarnu.app",
       SingleInstance::Outcome::Primary},
      {"another runtime folder again, the same data", run("run3"), data, SingleInstance::Outcome::DataInUse},
  };
  int handovers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SingleInstance::Outcome outcome{};
    auto second = SingleInstance::acquire(c.runtime, c.data, {"--again"}, "/", {}, outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(second != nullptr, c.outcome == SingleInstance::Outcome::Primary);
    if (c.outcome == SingleInstance::Outcome::HandedOver) ++handovers;
    if (c.outcome == SingleInstance::Outcome::DataInUse) {
      EXPECT_FALSE(std::filesystem::exists(c.runtime / "instance.sock"));
    }
  }
  {
    std::lock_guard lk(m);
    EXPECT_EQ(handed, handovers);
  }
  // Once the instance is gone, a start from anywhere becomes the one.
  primary.reset();
  SingleInstance::Outcome next{};
  auto again = SingleInstance::acquire(run("run2"), data, {}, "/", {}, next);
  EXPECT_EQ(next, SingleInstance::Outcome::Primary);
}

// Starts at the same moment on one data folder: with a runtime folder each, exactly one becomes
// the instance and the others end; in one runtime folder, one becomes the instance and the others
// hand over to it.
TEST(SingleInstance, StartsAtOnceMakeExactlyOneInstance) {
  constexpr int kStarts = 8;
  for (bool shared_runtime : {false, true}) {
    SCOPED_TRACE(shared_runtime ? "one runtime folder" : "a runtime folder each");
    testing::TempDir dir;
    std::vector<SingleInstance::Outcome> outcomes(kStarts);
    std::vector<std::unique_ptr<SingleInstance>> instances(kStarts);
    std::atomic<int> ready{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        const auto runtime = dir / (shared_runtime ? std::string("run") : "run" + std::to_string(i)) / "com.tarnu.app";
        ++ready;
        while (ready.load() < kStarts) std::this_thread::yield();
        instances[i] = SingleInstance::acquire(runtime, dir / "data/com.tarnu.app", {}, "/", {}, outcomes[i]);
      });
    }
    for (auto& t : starts) t.join();
    int primaries = 0;
    for (int i = 0; i < kStarts; ++i) {
      EXPECT_EQ(instances[i] != nullptr, outcomes[i] == SingleInstance::Outcome::Primary);
      if (outcomes[i] == SingleInstance::Outcome::Primary) ++primaries;
      else
        EXPECT_EQ(outcomes[i],
                  shared_runtime ? SingleInstance::Outcome::HandedOver : SingleInstance::Outcome::DataInUse)
            << i;
    }
    EXPECT_EQ(primaries, 1);
  }
}

int connect_to(const std::filesystem::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that connect and then say nothing (or only half a line) are each given their own
// time: a hand-over behind them is taken at once, not after theirs has run out one by one.
TEST(SingleInstance, SilentClientsHoldUpNoHandover) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  std::mutex m;
  int handed = 0;
  SingleInstance::Outcome first{};
  auto primary = SingleInstance::acquire(
      folder, dir / "data", {}, "/",
      [&](std::vector<std::string>, std::string) {
        std::lock_guard lk(m);
        ++handed;
      },
      first);
  ASSERT_EQ(first, SingleInstance::Outcome::Primary);
  struct Case {
    const char* what;
    int silent;
    const char* partial;  // what each of them sends before falling silent
  } cases[] = {{"twelve idle connections", 12, ""},
               {"twelve half lines", 12, "{\"args\":["},
               {"more idle connections than are served at once", 40, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> idle;
    for (int i = 0; i < c.silent; ++i) {
      int fd = connect_to(folder / "instance.sock");
      ASSERT_GE(fd, 0);
      if (*c.partial) {
        ASSERT_EQ(::write(fd, c.partial, std::strlen(c.partial)), static_cast<ssize_t>(std::strlen(c.partial)));
      }
      idle.push_back(fd);
    }
    int before;
    {
      std::lock_guard lk(m);
      before = handed;
    }
    SingleInstance::Outcome second{};
    auto none = SingleInstance::acquire(folder, dir / "data", {"--again"}, "/", {}, second);
    EXPECT_EQ(second, SingleInstance::Outcome::HandedOver);
    {
      std::lock_guard lk(m);
      EXPECT_EQ(handed, before + 1);
    }
    for (int fd : idle) ::close(fd);
  }
}

// A client that connects and falls silent is let go once its time is up, while nothing else
// happens: it does not keep its connection until another client arrives.
TEST(SingleInstance, ASilentClientIsLetGoOnItsOwn) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  SingleInstance::Outcome first{};
  auto primary = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, first);
  ASSERT_EQ(first, SingleInstance::Outcome::Primary);
  struct Case {
    const char* what;
    const char* sends;
  } cases[] = {{"nothing", ""}, {"half a line", "{\"args\":[\"--x\""}};
  std::vector<int> fds;
  for (const auto& c : cases) {
    int fd = connect_to(folder / "instance.sock");
    ASSERT_GE(fd, 0) << c.what;
    if (*c.sends) {
      ASSERT_EQ(::write(fd, c.sends, std::strlen(c.sends)), static_cast<ssize_t>(std::strlen(c.sends)));
    }
    fds.push_back(fd);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // Closed by the instance: the read ends (with nothing, as nothing is ever answered).
    pollfd p{fds[i], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << cases[i].what << ": still connected";
    char b = 0;
    EXPECT_LE(::recv(fds[i], &b, 1, 0), 0) << cases[i].what;
    ::close(fds[i]);
  }
}

// The lock is close-on-exec and is given up on destruction: a process the instance started
// (the restart after an update, say) and that still runs holds no part of it.
TEST(SingleInstance, AChildProcessDoesNotKeepTheRegistration) {
  testing::TempDir dir;
  auto folder = dir / "com.tarnu.app";
  SingleInstance::Outcome first{};
  auto primary = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, first);
  ASSERT_EQ(first, SingleInstance::Outcome::Primary);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char forever[] = "600";
  char* argv[] = {sleep_path, forever, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  primary.reset();
  SingleInstance::Outcome again{};
  auto next = SingleInstance::acquire(folder, dir / "data", {}, "/", {}, again);
  EXPECT_EQ(again, SingleInstance::Outcome::Primary);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tarnu::platform
