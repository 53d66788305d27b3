// Calls to a backend that accepts them and answers nothing, as a page that keeps calling would
// make them: they cost a fixed number of threads, the program's own work is still answered
// meanwhile, the calls past what may wait are refused with the reason, and the ones that waited
// run once the backend answers again.
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_test_util.hpp"
#include "support/http_server.hpp"

namespace tarnu::backend {

namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Reply;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HeldBackend, WaitingCallsShareTheRemoteWorkersAndTheRestAreRefused) {
  testing::RecordingApp app;
  // The last screenshot of no timer: 404, answered as null, once the server answers at all.
  HttpServer server{[](const testing::RawRequest&) { return Reply::status(404); }};
  server.hold();
  core::CommandTable table;
  register_backend_commands(table, testing::local_settings(server.url(), "session"));
  const auto ctx = [&] { return core::CommandContext{core::AppState{}, app.handle(), {}}; };

  const std::size_t workers = core::kRemoteLaneLimits.workers;
  const std::size_t may_wait = core::kRemoteLaneLimits.waiting;
  const std::size_t calls = workers + may_wait + 40;
  const std::size_t threads_before = thread_count();
  std::mutex m;
  std::vector<std::pair<bool, json>> answers;
  for (std::size_t i = 0; i < calls; ++i)
    table.dispatch("get_last_screenshot_url", json::object(), ctx(), [&](bool ok, nlohmann::ordered_json v) {
      std::lock_guard lk(m);
      answers.emplace_back(ok, json(std::move(v)));
    });
  // The calls past the waiting places are answered at once, with the reason.
  {
    std::lock_guard lk(m);
    ASSERT_EQ(answers.size(), calls - workers - may_wait);
    for (const auto& [ok, value] : answers) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(value, core::queue_full_text("get_last_screenshot_url", may_wait));
    }
  }
  ASSERT_TRUE(server.wait_for(workers));
  // One thread per running call, and one per connection on the server's side: none for those
  // that wait.
  EXPECT_LE(thread_count(), threads_before + 2 * workers + 2);
  EXPECT_EQ(server.request_count(), workers);

  // The program's own work has workers of its own.
  auto token = testing::call(table, "get_secure_token", {{"key", "held"}}, ctx(), std::chrono::seconds(10));
  EXPECT_TRUE(token.ok) << token.value;
  EXPECT_EQ(token.value, json(nullptr));

  server.release();
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lk(m);
    return answers.size() == calls;
  }));
  EXPECT_EQ(server.request_count(), workers + may_wait);
  std::lock_guard lk(m);
  for (std::size_t i = calls - workers - may_wait; i < calls; ++i)
    EXPECT_EQ(answers[i], std::make_pair(true, json(nullptr))) << i;
}

}  // namespace
}  // namespace tarnu::backend
