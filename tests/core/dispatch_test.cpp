// The dispatcher: name matching, argument extraction, sync and async replies.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/dispatch.hpp"
#include "support/test_support.hpp"

namespace tarnu::core {
namespace {

// Reply captured from the dispatch callback: the ok flag, and either the command's result or the
// rejection text.
struct Outcome {
  bool ok;
  json value;
};

// Commands with the argument shapes the program uses, echoing what they extracted.
CommandTable sample_table() {
  CommandTable t;
  t.add("start_screenshot_capture", Mode::Async, [](const Args& a, CommandContext&) -> json {
    json out = json::object();
    // An empty optional is written as JSON null, so an absent key and a key sent as null look the
    // same in the echo, which the "null is absent" case relies on.
    auto put = [&](const char* k, std::optional<std::uint64_t> v) { out[k] = v ? json(*v) : json(nullptr); };
    put("min", a.opt_u64("minInterval"));
    put("max", a.opt_u64("maxInterval"));
    auto timer = a.opt_text("timerId");
    out["timer"] = timer ? json(*timer) : json(nullptr);
    return out;
  });
  t.add("handle_timer_action", Mode::Async, [](const Args& a, CommandContext&) -> json {
    // The field list gives the order for array input, so ["x", "PAUSED"] is read as id "x" and
    // action "PAUSED"; the cases expect both object and array forms to be accepted.
    return a.record("payload", {"id", "action"}, "TimerPayload").text("action");
  });
  t.add("set_sentry_user_cmd", Mode::Sync, [](const Args& a, CommandContext&) -> json {
    // Four field names mean the array form must have exactly four elements; the "user array of
    // three" case expects a length rejection naming SentryUserPayload.
    auto r = a.record("user", {"id", "email", "username", "organizationId"}, "SentryUserPayload");
    json out = {{"id", r.text("id")}};
    // A null or absent email gives null in the output, while the required id must be text.
    out["email"] = r.opt_text("email") ? json(*r.opt_text("email")) : json(nullptr);
    return out;
  });
  t.add("start_timer", Mode::Async, [](const Args&, CommandContext&) -> json { return nullptr; });
  t.add("remap", Mode::Async,
        [](const Args& a, CommandContext&) -> json { return a.text("clientTimerId") + ">" + a.text("serverTimerId"); });
  // The cases expect this message to come back unchanged as the rejection, with no "invalid args"
  // prefix.
  t.add("boom", Mode::Sync, [](const Args&, CommandContext&) -> json { throw CommandError("Failed to do: cause"); });
  return t;
}

class DispatchTest : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  AppState state = AppState::create(nullptr);
  CommandTable table = sample_table();

  // Dispatches and waits for the reply; nullopt when the name is not in the table.
  std::optional<Outcome> call(const std::string& name, json args) {
    // The promise is shared and the callback captures it by value, so it stays alive until the
    // callback sets it, even when the reply comes from a task thread.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    bool found = table.dispatch(name, std::move(args), CommandContext{state, app.handle(), {}},
                                [promise](bool ok, json v) {
                                  promise->set_value({ok, std::move(v)});
                                });
    // An unknown name returns false and the callback is not expected to run, so waiting on the
    // future here would block.
    if (!found) return std::nullopt;
    // The five-second bound makes a missing async reply show up as a test failure.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }
};

TEST_F(DispatchTest, NamesMatchExactly) {
  EXPECT_TRUE(call("start_timer", json::object()).has_value());
  // Case, a leading or trailing space, a hyphen and the empty string are all misses, so names are
  // compared exactly, with no trimming or normalising.
  for (const char* name : {"Start_timer", "start_timer ", " start_timer", "start-timer", ""})
    EXPECT_FALSE(call(name, json::object()).has_value()) << name;
  // This is the text reported for an unknown command name.
  EXPECT_EQ(command_not_found_text("Start_timer"), "Command Start_timer not found");
}

TEST_F(DispatchTest, ArgumentExtractionTable) {
  struct Case {
    const char* name;
    const char* command;
    json args;
    bool ok;
    json value;  // result, or the exact rejection text when it matters (null: only "invalid args" checked)
  } cases[] = {
      {"all optional absent",
       "start_screenshot_capture",
       json::object(),
       true,
       {{"min", nullptr}, {"max", nullptr}, {"timer", nullptr}}},
      {"null is absent",
       "start_screenshot_capture",
       {{"minInterval", nullptr}},
       true,
       {{"min", nullptr}, {"max", nullptr}, {"timer", nullptr}}},
      {"values read",
       "start_screenshot_capture",
       {{"minInterval", 5}, {"maxInterval", 9}, {"timerId", "t"}},
       true,
       {{"min", 5}, {"max", 9}, {"timer", "t"}}},
      {"unknown keys ignored",
       "start_screenshot_capture",
       {{"appHandle", 1}, {"state", "x"}, {"other", true}},
       true,
       {{"min", nullptr}, {"max", nullptr}, {"timer", nullptr}}},
      {"negative refused",
       "start_screenshot_capture",
       {{"minInterval", -5}},
       false,
       "invalid args `minInterval` for command `start_screenshot_capture`: invalid type: integer `-5`, expected u64"},
      {"fraction refused", "start_screenshot_capture", {{"minInterval", 1.5}}, false, nullptr},
      {"whole float refused", "start_screenshot_capture", {{"minInterval", 2.0}}, false, nullptr},
      {"string refused", "start_screenshot_capture", {{"timerId", 7}}, false, nullptr},
      {"missing required", "handle_timer_action", json::object(), false,
       "invalid args `payload` for command `handle_timer_action`: command handle_timer_action missing required key "
       "payload"},
      {"record as object", "handle_timer_action", {{"payload", {{"id", "x"}, {"action", "ACTIVE"}}}}, true, "ACTIVE"},
      {"record as array", "handle_timer_action", {{"payload", json::array({"x", "PAUSED"})}}, true, "PAUSED"},
      {"record missing field", "handle_timer_action", {{"payload", {{"id", "x"}}}}, false, nullptr},
      {"record of wrong type", "handle_timer_action", {{"payload", "ACTIVE"}}, false, nullptr},
      {"user array of four",
       "set_sentry_user_cmd",
       {{"user", json::array({"u1", nullptr, nullptr, nullptr})}},
       true,
       {{"id", "u1"}, {"email", nullptr}}},
      {"user array of three",
       "set_sentry_user_cmd",
       {{"user", json::array({"u1", nullptr, nullptr})}},
       false,
       "invalid args `user` for command `set_sentry_user_cmd`: invalid length 3, expected struct SentryUserPayload "
       "with 4 elements"},
      {"two required texts", "remap", {{"clientTimerId", "a"}, {"serverTimerId", "b"}}, true, "a>b"},
      {"body error", "boom", json::object(), false, "Failed to do: cause"},
      {"arguments not an object", "start_timer", json::array(), true, nullptr},
  };
  // Every case command is in the table, so call must find each one before its outcome is checked.
  for (const auto& c : cases) {
    auto out = call(c.command, c.args);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->ok, c.ok) << c.name << ": " << out->value.dump();
    if (!c.ok) {
      // A rejection that is an object or number fails here, before get<std::string> could throw.
      ASSERT_TRUE(out->value.is_string()) << c.name;  // rejections are plain strings
      std::string text = out->value.get<std::string>();
      // A null expected value checks only the prefix; rfind with position 0 returns 0 only when
      // the text starts with it, as in "invalid args `minInterval` ..." for 1.5.
      if (c.value.is_null()) {
        EXPECT_EQ(text.rfind("invalid args `", 0), 0u) << c.name << ": " << text;
      } else {
        EXPECT_EQ(text, c.value.get<std::string>()) << c.name;
      }
    } else {
      // The whole JSON result is compared; start_timer reads no arguments, so an array still gives
      // ok with null.
      EXPECT_EQ(out->value, c.value) << c.name;
    }
  }
}

TEST_F(DispatchTest, SyncRunsInTheCallerAndAsyncOnATaskThread) {
  auto caller = std::this_thread::get_id();
  std::thread::id sync_thread, async_thread;
  // These lambdas capture the thread-id locals by reference; the sync one runs inside dispatch and
  // the async one is awaited through call, so both write while the locals exist.
  table.add("sync_probe", Mode::Sync, [&](const Args&, CommandContext&) -> json {
    sync_thread = std::this_thread::get_id();
    return 1;
  });
  table.add("async_probe", Mode::Async, [&](const Args&, CommandContext&) -> json {
    async_thread = std::this_thread::get_id();
    return 2;
  });
  // The flag is checked right after dispatch returns, with no waiting, so a sync command must
  // reply before dispatch returns.
  bool answered_inline = false;
  table.dispatch("sync_probe", json::object(), CommandContext{state, app.handle(), {}},
                 [&](bool, json) { answered_inline = true; });
  EXPECT_TRUE(answered_inline);  // answered before dispatch returned
  EXPECT_EQ(sync_thread, caller);
  // Going through call waits for the async reply, so async_thread has been written before it is
  // compared.
  ASSERT_TRUE(call("async_probe", json::object()).has_value());
  EXPECT_NE(async_thread, caller);
}

TEST_F(DispatchTest, SeveralAsyncCallsRunAtTheSameTime) {
  std::promise<void> release;
  // A shared_future can be copied into the lambda and waited on by every task; no task can return
  // until release is set.
  auto gate = release.get_future().share();
  table.add("wait", Mode::Async, [gate](const Args&, CommandContext&) -> json {
    gate.wait();
    return nullptr;
  });
  // Atomic because the callbacks increment it from task threads.
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    table.dispatch("wait", json::object(), CommandContext{state, app.handle(), {}}, [&](bool, json) { done++; });
  // Three tasks live at once while the gate is still closed shows they run concurrently; if they
  // ran one after another, only one would be live and this wait would fail.
  EXPECT_TRUE(testing::wait_until([&] { return app.handle()->tasks().live() == 3; }));
  // Opening the gate lets all three bodies return, so each one's callback can run.
  release.set_value();
  EXPECT_TRUE(testing::wait_until([&] { return done == 3; }));
}

}  // namespace
}  // namespace tarnu::core
