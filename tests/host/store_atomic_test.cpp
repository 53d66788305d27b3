#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/plugins/store.hpp"
#include "support/test_support.hpp"

namespace tarnu::platform {
namespace {

std::string pad_for(int version) { return std::string(20000 + (version % 7) * 3000, static_cast<char>('a' + version % 26)); }

// A child saves version after version until it is killed at a random moment; whatever the
// moment, the file on disk is one whole version, never a torn mix.
TEST(StoreAtomicSave, AKilledWriterLeavesOneWholeVersion) {
  testing::TempDir dir;
  auto file = dir.path() / "app" / "store.json";
  std::mt19937 rng(42);
  int checked = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = Store::open(file);
      for (int v = round * 100000;; ++v) {
        store->set("version", v);
        store->set("pad", pad_for(v));
        store->save();
      }
    }
    // The random kill moment counts from the first whole save, so a slow disk cannot turn a
    // round into one that checks nothing.
    ASSERT_TRUE(tarnu::testing::wait_until([&] { return std::filesystem::exists(file); }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 30000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!std::filesystem::exists(file)) continue;  // killed before the first rename
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "round " << round << ": torn file of " << text.size() << " bytes";
    int v = doc.at("version").get<int>();
    EXPECT_EQ(doc.at("pad").get<std::string>(), pad_for(v)) << "round " << round;
    ++checked;
  }
  EXPECT_GT(checked, 20);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Temp files of killed writers may stay behind, but never under the store's own name.
  auto reopened = Store::open(file);
  EXPECT_TRUE(reopened->has("version"));
}

TEST(Store, ReloadReplacesValuesAndKeepsThemOnAnUnreadableFile) {
  testing::TempDir dir;
  auto file = dir / "store.json";
  auto store = Store::open(file);
  store->set("a", 1);
  store->save();
  store->set("a", 2);
  store->reload();
  EXPECT_EQ(store->get("a"), nlohmann::json(1));
  std::ofstream(file) << "[not an object]";
  EXPECT_THROW(store->reload(), StoreError);
  EXPECT_EQ(store->get("a"), nlohmann::json(1));
  std::filesystem::remove(file);
  store->reload();
  EXPECT_FALSE(store->has("a"));
}

}  // namespace
}  // namespace tarnu::platform
