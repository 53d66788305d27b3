#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "core/store.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

// The names in the store's folder that begin like its temp files.
std::vector<std::string> temp_files_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  const std::string prefix = "." + file.filename().string() + ".";
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string pad_for(int version) {
  return std::string(20000 + (version % 7) * 3000, static_cast<char>('a' + version % 26));
}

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
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opening the store again removes the temp files the killed writers left.
  auto reopened = Store::open(file);
  EXPECT_TRUE(reopened->has("version"));
  EXPECT_EQ(temp_files_of(file), std::vector<std::string>{});
}

TEST(StoreTempFiles, OpeningRemovesWhatKilledSavesLeftAndNothingElse) {
  testing::TempDir dir;
  auto file = dir / "store.json";
  std::ofstream(file) << R"({"kept":1})";
  auto make = [&](const std::string& name) { std::ofstream(dir / name) << "{\"half\":"; };
  make(".store.json.Ab12Cd");  // a save killed midway
  make(".store.json.Xy34Zw");  // a save in progress elsewhere: it holds the lock
  make(".store.json.tmp");
  make(".other.json.Ab12Cd");  // another store's
  make("victim");
  std::filesystem::create_symlink(dir / "victim", dir / ".store.json.Qq11Qq");
  std::filesystem::create_directory(dir / ".store.json.Dd22Dd");
  int held = ::open((dir / ".store.json.Xy34Zw").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto store = Store::open(file);
  EXPECT_EQ(store->get("kept"), nlohmann::json(1));
  EXPECT_EQ(temp_files_of(file),
            (std::vector<std::string>{".store.json.Dd22Dd", ".store.json.Qq11Qq", ".store.json.Xy34Zw"}));
  for (const char* name : {".store.json.tmp", ".other.json.Ab12Cd", "victim"})
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  ::close(held);
}

// Opening a store while another instance of it saves (a restarted program while the old one
// finishes) never takes the temp file of that save.
TEST(StoreTempFiles, OpeningNeverTakesTheTempFileOfASaveInProgress) {
  testing::TempDir dir;
  auto file = dir / "store.json";
  auto writer = Store::open(file);
  writer->set("pad", std::string(200000, 'p'));
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::string failure;
  std::thread saving([&] {
    try {
      while (!stop.load()) {
        writer->save();
        ++saves;
      }
    } catch (const StoreError& e) {
      failure = e.what();
      stop.store(true);
    }
  });
  // Opens all through twenty saves, however slow the disk.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string open_failure;
  try {
    while (saves.load() < 20 && !stop.load() && std::chrono::steady_clock::now() < deadline) Store::open(file);
  } catch (const StoreError& e) {
    open_failure = e.what();
  }
  stop.store(true);
  saving.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(open_failure, "");
  EXPECT_GE(saves.load(), 20);
  EXPECT_EQ(temp_files_of(file), std::vector<std::string>{});
}

nlohmann::json nested_arrays(std::size_t depth) {
  nlohmann::json v = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) v = nlohmann::json::array({std::move(v)});
  return v;
}

TEST(Store, RefusesValuesNestedDeeperThanTheBridgeLimit) {
  testing::TempDir dir;
  auto file = dir / "store.json";
  auto store = Store::open(file);
  store->set("deepest", nested_arrays(common::kMaxJsonDepth));
  EXPECT_THROW(store->set("deepest", nested_arrays(common::kMaxJsonDepth + 1)), StoreError);
  EXPECT_THROW(store->set("other", nested_arrays(150000)), StoreError);
  EXPECT_EQ(store->get("deepest"), nested_arrays(common::kMaxJsonDepth));
  EXPECT_FALSE(store->has("other"));
  store->save();
  EXPECT_EQ(Store::open(file)->get("deepest"), nested_arrays(common::kMaxJsonDepth));

  // A file deeper than that (written by hand, or before the limit) is not read.
  std::ofstream(dir / "deep.json") << R"({"token":"t","v":)" << std::string(20000, '[') << std::string(20000, ']')
                                   << "}";
  try {
    Store::open(dir / "deep.json");
    ADD_FAILURE() << "a store nested 20,000 deep was read";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "deep.json holds a value nested deeper than 256 levels");
  }
}

// A change hands back what it drops, whole and not copied, so that its caller can free a large
// value where that holds nothing up (the store commands free it on a worker).
TEST(Store, ChangesHandBackWhatTheyDrop) {
  testing::TempDir dir;
  auto store = Store::open(dir / "store.json");
  const nlohmann::json big = nlohmann::json::array({1, 2, 3});
  EXPECT_EQ(store->set("a", big), nullptr);
  EXPECT_EQ(store->set("a", "text"), big);
  EXPECT_EQ(store->set("b", big), nullptr);
  const auto generation = store->generation();
  EXPECT_EQ(store->take("b"), big);
  EXPECT_EQ(store->take("b"), std::nullopt);
  EXPECT_GT(store->generation(), generation);
  EXPECT_EQ(store->clear(), nlohmann::json({{"a", "text"}}));
  EXPECT_EQ(store->snapshot(), nlohmann::json::object());
}

// Indentation grew with the nesting: 40 KB of nested arrays became megabytes on disk.
TEST(Store, SavesCompactJsonNoLargerThanItsValues) {
  testing::TempDir dir;
  auto file = dir / "store.json";
  auto store = Store::open(file);
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 80; ++i) value.push_back(nested_arrays(common::kMaxJsonDepth - 6));
  const std::string text = value.dump();
  ASSERT_GT(text.size(), 40000u);
  store->set("queue", value);
  store->set("accessToken", "abc");
  store->save();
  EXPECT_LE(std::filesystem::file_size(file), text.size() + 64);
  auto reread = Store::open(file);
  EXPECT_EQ(reread->get("queue"), value);
  EXPECT_EQ(reread->get("accessToken"), nlohmann::json("abc"));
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

// A store file is read whole: one larger than a store may be is refused by its size before any
// of it is read, and a save that would make one is refused, leaving the file as it was.
TEST(Store, RefusesAFileLargerThanTheLimitBeforeReadingIt) {
  testing::TempDir dir;
  const std::uint64_t limit = Store::kMaxFileBytes;
  // {"k":"xxx...x"} of exactly `size` bytes.
  auto object_of_size = [](std::uint64_t size) {
    return "{\"k\":\"" + std::string(static_cast<std::size_t>(size - 8), 'x') + "\"}";
  };
  struct Case {
    const char* what;
    std::uint64_t size;
    bool sparse;  // holes only: a size on the file system's word, nothing on the disk
    bool read;
  } cases[] = {
      {"at the limit", limit, false, true},
      {"one byte past it", limit + 1, false, false},
      {"512 MiB of holes", 512ull << 20, true, false},
      {"10 GiB of holes", 10ull << 30, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = dir / "big.json";
    std::filesystem::remove(file);
    if (c.sparse) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
      ::close(fd);
    } else {
      std::ofstream(file, std::ios::binary) << object_of_size(c.size);
    }
    ASSERT_EQ(std::filesystem::file_size(file), c.size);
    try {
      auto store = Store::open(file);
      EXPECT_TRUE(c.read);
      EXPECT_EQ(store->get("k")->get<std::string>().size(), c.size - 8);
    } catch (const StoreError& e) {
      EXPECT_FALSE(c.read) << e.what();
      EXPECT_EQ(std::string(e.what()),
                fmt::format("{} is {} bytes, more than the {} bytes a store may hold; it is not read", file.string(),
                            c.size, limit));
    }
  }

  // An open store keeps its values when its file is replaced by one too large.
  auto file = dir / "store.json";
  auto store = Store::open(file);
  store->set("a", 1);
  store->save();
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(10ull << 30)), 0);
  EXPECT_THROW(store->reload(), StoreError);
  EXPECT_EQ(store->get("a"), nlohmann::json(1));

  // A save that would pass the limit writes nothing.
  std::filesystem::remove(file);
  store->save();
  const auto saved = std::filesystem::file_size(file);
  store->set("big", std::string(static_cast<std::size_t>(limit), 'x'));
  try {
    store->save();
    ADD_FAILURE() << "a store larger than the limit was saved";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("more than the 16777216 bytes a store may hold; it is not saved"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(std::filesystem::file_size(file), saved);
  EXPECT_EQ(Store::open(file)->get("a"), nlohmann::json(1));
}

}  // namespace
}  // namespace tarnu::core
