// The five capture commands through the command table, with a real task whose sleeps wait
// at a gate the test opens; plus the interval and environment rules.
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_registry.hpp"
#include "capture/capture_commands.hpp"
#include "core/logging.hpp"
#include "support/test_support.hpp"

namespace tarnu::capture {

namespace {

using nlohmann::json;

TEST(CaptureIntervalsTest, EnvironmentValues) {
  struct Case {
    const char* value;
    std::uint64_t secs;
  };
  const std::vector<Case> cases = {
      {nullptr, 15},
      {"30", 30},
      {"+30", 30},
      {"0", 0},
      {"-30", 15},
      {" 30", 15},
      {"30 ", 15},
      {"30s", 15},
      {"", 15},
      {"+", 15},
      {"++3", 15},
      {"3.0", 15},
      {"123456789012345678901", 15},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 15},
      {"\xD9\xA3", 15},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_interval_value(c.value), c.secs) << (c.value ? c.value : "unset");

  ::setenv("MIN_INTERVAL_SECS", "+45", 1);
  EXPECT_EQ(interval_from_env("MIN_INTERVAL_SECS"), 45u);
  ::unsetenv("MIN_INTERVAL_SECS");
  EXPECT_EQ(interval_from_env("MIN_INTERVAL_SECS"), 15u);

  struct Webp {
    const char* value;
    bool jpeg;
  };
  for (const auto& c : std::vector<Webp>{{nullptr, true},
                                         {"false", false},
                                         {"False", true},
                                         {"FALSE", true},
                                         {"0", true},
                                         {"no", true},
                                         {"true", true},
                                         {" false", true}}) {
    if (c.value) ::setenv("USE_WEBP_SCREENSHOTS", c.value, 1);
    else ::unsetenv("USE_WEBP_SCREENSHOTS");
    EXPECT_EQ(use_jpeg_from_env(), c.jpeg) << (c.value ? c.value : "unset");
  }
  ::unsetenv("USE_WEBP_SCREENSHOTS");
}

TEST(CaptureIntervalsTest, Normalisation) {
  using O = std::optional<std::uint64_t>;
  struct Case {
    O min, max;
    std::uint64_t env_min, env_max, lo, hi;
  };
  const std::vector<Case> cases = {
      {0, 5, 15, 15, 15, 15},
      {600, 120, 15, 15, 120, 600},
      {120, std::nullopt, 15, 15, 15, 120},
      {std::nullopt, std::nullopt, 30, 40, 30, 40},
      {std::nullopt, 90, 30, 40, 30, 90},
      {15, 15, 1, 1, 15, 15},
      {16, 16, 15, 15, 16, 16},
      {std::nullopt, std::nullopt, 0, 0, 15, 15},
  };
  for (const auto& c : cases) {
    auto n = normalize_capture_intervals(c.min, c.max, c.env_min, c.env_max);
    EXPECT_EQ(n.min_secs, c.lo);
    EXPECT_EQ(n.max_secs, c.hi);
  }
}

TEST(CaptureIntervalsTest, ScreenshotsFolder) {
  std::vector<std::string> lines;
  core::log::install(
      {std::make_shared<core::log::CallbackSink>([&](const std::string& l, core::log::Level) { lines.push_back(l); })});
  core::AppHandle resolved("/home/someone/.local/share/com.tarnu.app", "/tmp/logs");
  EXPECT_EQ(resolve_screenshots_dir(resolved),
            std::filesystem::path("/home/someone/.local/share/com.tarnu.app/screenshots"));
  EXPECT_TRUE(lines.empty());
  // Without a home folder the platform layer can only give a relative data folder.
  core::AppHandle unresolved("com.tarnu.app", "logs");
  EXPECT_EQ(resolve_screenshots_dir(unresolved), std::filesystem::path("screenshots"));
  core::log::uninstall();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[tarnu_desktop][ERROR] Warning: Failed to get app data directory ("), std::string::npos);
  EXPECT_NE(lines[0].find("), using local 'screenshots' directory"), std::string::npos);
}

// Every sleep of the task waits here until the test lets one through.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int permits = 0;
  int entered = 0;
  bool open_forever = false;

  void sleep() {
    std::unique_lock lk(m);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return open_forever || permits > 0; });
    if (!open_forever) --permits;
  }
  void release() {
    std::lock_guard lk(m);
    ++permits;
    cv.notify_all();
  }
  void open() {
    std::lock_guard lk(m);
    open_forever = true;
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered >= n; });
  }
};

class CaptureCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MIN_INTERVAL_SECS");
    ::unsetenv("MAX_INTERVAL_SECS");
    ::unsetenv("USE_WEBP_SCREENSHOTS");
    auto deps = std::make_shared<CaptureTaskDeps>();
    deps->sleep_secs = [this](std::uint64_t, CommandInbox&) { gate_.sleep(); };
    deps->sleep_ms = [this](std::uint64_t, CommandInbox&) { gate_.sleep(); };
    deps->random_between = [this](std::uint64_t lo, std::uint64_t hi) {
      std::lock_guard lk(m_);
      draws_.emplace_back(lo, hi);
      return lo;
    };
    deps->read_token = [this](core::AppHandle&) -> capture::TokenReadResult {
      std::lock_guard lk(m_);
      if (no_token_) return std::monostate{};
      return std::string("token");
    };
    deps->make_cycle = [this](const CaptureTaskInputs& in) -> capture::CycleRunner {
      {
        std::lock_guard lk(m_);
        task_inputs_.push_back({in.screenshots_dir, in.timer_id, in.use_jpeg, in.generation, in.user_id});
      }
      return [] { return std::optional<std::string>(); };
    };
    register_capture_commands(table_, CaptureParts{control_, std::make_shared<timer::TimerState>(), deps});
    state_ = core::AppState::create(nullptr);
    core::log::install({std::make_shared<core::log::CallbackSink>([this](const std::string& l, core::log::Level) {
      std::lock_guard lk(m_);
      lines_.push_back(l);
    })});
  }

  void TearDown() override {
    call("stop_screenshot_capture");
    gate_.open();
    EXPECT_TRUE(app_.handle()->tasks().wait_idle(std::chrono::seconds(10)));
    core::log::uninstall();
  }

  // Runs one command to its reply: {ok, value}.
  std::pair<bool, json> call(const std::string& name, json args = json::object()) {
    std::promise<std::pair<bool, json>> done;
    auto fut = done.get_future();
    core::CommandContext ctx{state_, app_.handle(), {}};
    EXPECT_TRUE(table_.dispatch(name, std::move(args), ctx, [&done](bool ok, json v) {
      done.set_value({ok, std::move(v)});
    }));
    return fut.get();
  }
  void sign_in(const json& token = "stored") { app_.handle()->store("store.json")->set("accessToken", token); }
  std::uint64_t generation() { return control_->lock()->generation; }
  capture::CaptureStatus status() { return control_->lock()->status; }
  int count_events(const std::string& event, const std::string& payload) {
    int n = 0;
    for (const auto& e : app_.events())
      if (e.event == event && e.payload == payload) ++n;
    return n;
  }
  bool logged(const std::string& level, const std::string& message) {
    std::lock_guard lk(m_);
    for (const auto& l : lines_)
      if (l.find("[tarnu_desktop][" + level + "] " + message) != std::string::npos) return true;
    return false;
  }

  struct SeenInputs {
    std::filesystem::path dir;
    std::optional<std::string> timer_id;
    bool use_jpeg;
    std::uint64_t generation;
    std::optional<std::string> user_id;
  };

  core::CommandTable table_;
  core::AppState state_;
  std::shared_ptr<CaptureControl> control_ = std::make_shared<CaptureControl>();
  testing::RecordingApp app_;
  Gate gate_;
  std::mutex m_;
  bool no_token_ = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> draws_;
  std::vector<SeenInputs> task_inputs_;
  std::vector<std::string> lines_;
};

TEST_F(CaptureCommandsTest, StartIsRefusedWithoutAStoredTokenOrWhenNotStopped) {
  EXPECT_EQ(call("get_screenshot_status"), std::make_pair(true, json("Stopped")));
  for (const json& not_a_token : {json(nullptr), json(5), json::object()}) {
    sign_in(not_a_token);
    EXPECT_EQ(call("start_screenshot_capture"),
              std::make_pair(false, json("User must be logged in to start screenshot capture.")));
  }
  EXPECT_EQ(generation(), 0u);
  EXPECT_EQ(status(), capture::CaptureStatus::Stopped);

  sign_in("");  // an empty stored token still counts as signed in
  EXPECT_EQ(call("start_screenshot_capture", {{"timerId", "t-1"}}), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(call("get_screenshot_status"), std::make_pair(true, json("Running")));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(call("start_screenshot_capture"),
            std::make_pair(false, json("Screenshot capture is already running or paused.")));
  EXPECT_EQ(generation(), 1u);
  // Bad arguments are the dispatcher's, and nothing moves.
  auto bad = call("start_screenshot_capture", {{"minInterval", -5}});
  EXPECT_FALSE(bad.first);
  EXPECT_EQ(bad.second.get<std::string>().rfind("invalid args `minInterval` for command `start_screenshot_capture`", 0),
            0u);
  EXPECT_EQ(generation(), 1u);
}

TEST_F(CaptureCommandsTest, TheTaskGetsTheNormalisedBoundsAndSettings) {
  sign_in();
  ::setenv("MIN_INTERVAL_SECS", "+30", 1);
  ::setenv("MAX_INTERVAL_SECS", "bogus", 1);
  ::setenv("USE_WEBP_SCREENSHOTS", "false", 1);
  ASSERT_TRUE(call("start_screenshot_capture", {{"timerId", "offline-123"}, {"maxInterval", nullptr}}).first);
  ASSERT_TRUE(gate_.wait_entered(1));
  {
    std::lock_guard lk(m_);
    ASSERT_EQ(draws_.size(), 1u);
    EXPECT_EQ(draws_[0], (std::pair<std::uint64_t, std::uint64_t>{15, 30}));  // max 15 < min 30: swapped
    ASSERT_EQ(task_inputs_.size(), 1u);
    EXPECT_EQ(task_inputs_[0].dir, app_.data_dir() / "screenshots");
    EXPECT_EQ(task_inputs_[0].timer_id, std::optional<std::string>("offline-123"));
    EXPECT_FALSE(task_inputs_[0].use_jpeg);
    EXPECT_EQ(task_inputs_[0].generation, 1u);
    EXPECT_EQ(task_inputs_[0].user_id, std::nullopt);  // no user given: the rows wait to be claimed
  }
  EXPECT_TRUE(logged("INFO", "Starting screenshot capture..."));
  ::unsetenv("MIN_INTERVAL_SECS");
  ::unsetenv("MAX_INTERVAL_SECS");
  ::unsetenv("USE_WEBP_SCREENSHOTS");
}

// The capture is bound to the user it was started for; an empty user id counts as none.
TEST_F(CaptureCommandsTest, TheTaskKeepsTheUserItWasStartedFor) {
  sign_in();
  ASSERT_TRUE(call("start_screenshot_capture", {{"timerId", "t-1"}, {"userId", "user-a"}}).first);
  ASSERT_TRUE(gate_.wait_entered(1));
  call("stop_screenshot_capture");
  ASSERT_TRUE(call("start_screenshot_capture", {{"timerId", "t-1"}, {"userId", ""}}).first);
  ASSERT_TRUE(gate_.wait_entered(2));
  std::lock_guard lk(m_);
  ASSERT_EQ(task_inputs_.size(), 2u);
  EXPECT_EQ(task_inputs_[0].user_id, std::optional<std::string>("user-a"));
  EXPECT_EQ(task_inputs_[1].user_id, std::nullopt);
}

TEST_F(CaptureCommandsTest, PauseAndResumeGoThroughTheTask) {
  EXPECT_EQ(call("resume_screenshot_capture"), std::make_pair(false, json("Screenshot capture is not paused.")));
  sign_in();
  ASSERT_TRUE(call("start_screenshot_capture", {{"minInterval", 120}, {"maxInterval", 600}}).first);
  ASSERT_TRUE(gate_.wait_entered(1));  // the task is in its first wait
  EXPECT_EQ(call("resume_screenshot_capture"), std::make_pair(false, json("Screenshot capture is not paused.")));
  EXPECT_EQ(call("pause_screenshot_capture"), std::make_pair(true, json(nullptr)));
  // The task takes the pause only when its wait runs out.
  EXPECT_EQ(call("get_screenshot_status"), std::make_pair(true, json("Running")));
  gate_.release();
  ASSERT_TRUE(gate_.wait_entered(2));  // now polling while paused
  EXPECT_EQ(status(), capture::CaptureStatus::Paused);
  EXPECT_EQ(count_events("screenshot_status", "Paused"), 1);
  EXPECT_EQ(call("pause_screenshot_capture"), std::make_pair(false, json("Screenshot capture is not running.")));
  EXPECT_EQ(call("resume_screenshot_capture"), std::make_pair(true, json(nullptr)));
  gate_.release();
  ASSERT_TRUE(gate_.wait_entered(3));  // a fresh wait after the resume
  EXPECT_EQ(status(), capture::CaptureStatus::Running);
  // The resume's "Running" (the start's own one depends on whether the task was quicker to
  // its first receive than the start command was to send Start).
  EXPECT_GE(count_events("screenshot_status", "Running"), 1);
  EXPECT_EQ(app_.events().back().payload, "Running");
  std::lock_guard lk(m_);
  EXPECT_EQ(draws_.size(), 2u);
  EXPECT_EQ(draws_[1], (std::pair<std::uint64_t, std::uint64_t>{120, 600}));
}

TEST_F(CaptureCommandsTest, StopAlwaysBumpsAndAnnounces) {
  EXPECT_EQ(call("stop_screenshot_capture"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(count_events("screenshot_status", "Stopped"), 1);
  EXPECT_TRUE(logged("INFO", "stop_screenshot_capture called while already stopped."));

  sign_in();
  ASSERT_TRUE(call("start_screenshot_capture").first);
  ASSERT_TRUE(gate_.wait_entered(1));
  EXPECT_EQ(call("stop_screenshot_capture"), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(generation(), 3u);
  EXPECT_EQ(status(), capture::CaptureStatus::Stopped);
  EXPECT_TRUE(logged("INFO", "Stopping screenshot capture..."));
  EXPECT_FALSE(control_->lock()->commands.has_value());
  // The task leaves when its wait runs out, silently: the stop already said "Stopped".
  gate_.release();
  EXPECT_TRUE(app_.handle()->tasks().wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(count_events("screenshot_status", "Stopped"), 2);
  // A new start after the stop is accepted with the next generation.
  ASSERT_TRUE(call("start_screenshot_capture").first);
  EXPECT_EQ(generation(), 4u);
}

TEST_F(CaptureCommandsTest, CommandsAfterTheTaskEndedByItself) {
  sign_in();
  ASSERT_TRUE(call("start_screenshot_capture").first);
  ASSERT_TRUE(gate_.wait_entered(1));
  {
    std::lock_guard lk(m_);
    no_token_ = true;
  }
  gate_.open();
  ASSERT_TRUE(testing::wait_until([&] { return count_events("screenshot_capture_terminated", "logged_out") == 1; }));
  ASSERT_TRUE(testing::wait_until([&] { return app_.handle()->tasks().live() == 0; }));
  EXPECT_EQ(status(), capture::CaptureStatus::Stopped);
  // The slot still holds the dead task's sender: sends on it fail.
  control_->lock()->status = capture::CaptureStatus::Running;
  EXPECT_EQ(call("pause_screenshot_capture"),
            std::make_pair(false, json("Failed to send pause command: channel closed")));
  control_->lock()->status = capture::CaptureStatus::Paused;
  EXPECT_EQ(call("resume_screenshot_capture"),
            std::make_pair(false, json("Failed to send resume command: channel closed")));
  EXPECT_EQ(call("stop_screenshot_capture"), std::make_pair(true, json(nullptr)));
  EXPECT_TRUE(logged("WARN", "Failed to send stop command (task already dead?): channel closed"));
  {
    std::lock_guard lk(m_);
    lines_.clear();
  }
  EXPECT_EQ(call("stop_screenshot_capture"), std::make_pair(true, json(nullptr)));
  EXPECT_FALSE(logged("WARN", "Failed to send stop command"));
  // Pause with an empty slot while the status reads Running: nothing to send, no error.
  control_->lock()->status = capture::CaptureStatus::Running;
  EXPECT_EQ(call("pause_screenshot_capture"), std::make_pair(true, json(nullptr)));
}

TEST_F(CaptureCommandsTest, ConcurrentStartsAcceptExactlyOne) {
  sign_in();
  std::vector<std::future<std::pair<bool, json>>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return call("start_screenshot_capture"); }));
  int accepted = 0;
  for (auto& f : calls) accepted += f.get().first ? 1 : 0;
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(generation(), 1u);
}

// The real task with its real waits, only the token and the cycle stubbed. Every wait here is
// ten minutes long, so a task that ends within the test ends because a command cut it short.
class CaptureTaskLifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto deps = std::make_shared<CaptureTaskDeps>(CaptureTaskDeps::system());
    deps->read_token = [](core::AppHandle&) -> capture::TokenReadResult { return std::string("token"); };
    deps->make_cycle = [](const CaptureTaskInputs&) -> capture::CycleRunner {
      return [] { return std::optional<std::string>(); };
    };
    register_capture_commands(table_, CaptureParts{control_, std::make_shared<timer::TimerState>(), deps});
    state_ = core::AppState::create(nullptr);
    app_.handle()->store("store.json")->set("accessToken", "stored");
  }

  void TearDown() override {
    call("stop_screenshot_capture");
    EXPECT_TRUE(app_.handle()->tasks().wait_idle(kGuard));
  }

  // The command's reply, or nothing when it did not come before the guard ran out.
  std::optional<std::pair<bool, json>> call(const std::string& name, json args = json::object()) {
    auto done = std::make_shared<std::promise<std::pair<bool, json>>>();
    auto fut = done->get_future();
    table_.dispatch(name, std::move(args), core::CommandContext{state_, app_.handle(), {}}, [done](bool ok, json v) {
      done->set_value({ok, std::move(v)});
    });
    if (fut.wait_for(kGuard) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  void start() {
    auto r = call("start_screenshot_capture", {{"minInterval", 600}, {"maxInterval", 600}});
    ASSERT_TRUE(r && r->first) << (r ? r->second.dump() : "no reply");
  }
  capture::CaptureStatus status() { return control_->lock()->status; }

  // Only a guard against a hang: every wait below ends on a state, never on time.
  static constexpr std::chrono::seconds kGuard{60};
  core::CommandTable table_;
  core::AppState state_;
  std::shared_ptr<CaptureControl> control_ = std::make_shared<CaptureControl>();
  testing::RecordingApp app_;
};

TEST_F(CaptureTaskLifetimeTest, SupersededTasksEndAndOnlyTheCurrentOneLives) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(call("stop_screenshot_capture"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  auto& tasks = app_.handle()->tasks();
  EXPECT_TRUE(testing::wait_until([&] { return tasks.live() == 1; }, kGuard)) << tasks.live() << " tasks alive";
  EXPECT_EQ(status(), capture::CaptureStatus::Running);  // the newest task is untouched
  ASSERT_TRUE(call("stop_screenshot_capture"));
  EXPECT_TRUE(tasks.wait_idle(kGuard)) << tasks.live() << " tasks alive";
}

// More pauses than the channel holds, then a stop: the task takes the first pause at once, so
// no pause waits for room in its channel holding the stop up behind it, and the stop ends it.
TEST_F(CaptureTaskLifetimeTest, StopAfterPausesEndsTheTask) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (std::size_t i = 0; i < kCaptureCommandCapacity + 2; ++i) {
    auto r = call("pause_screenshot_capture");
    ASSERT_TRUE(r) << "pause " << i << " got no reply";
    EXPECT_TRUE(*r == std::make_pair(true, json(nullptr)) ||
                *r == std::make_pair(false, json("Screenshot capture is not running.")))
        << r->second.dump();
  }
  EXPECT_TRUE(testing::wait_until([&] { return status() == capture::CaptureStatus::Paused; }, kGuard));
  ASSERT_TRUE(call("stop_screenshot_capture"));
  EXPECT_TRUE(app_.handle()->tasks().wait_idle(kGuard)) << app_.handle()->tasks().live() << " tasks alive";
  EXPECT_EQ(status(), capture::CaptureStatus::Stopped);
}

TEST(CaptureCommandsRegistry, TheProgramTableHasTheFiveCommands) {
  auto table = app::build_command_table({});
  for (const char* name : {"start_screenshot_capture", "stop_screenshot_capture", "pause_screenshot_capture",
                           "resume_screenshot_capture", "get_screenshot_status"})
    EXPECT_TRUE(table.contains(name)) << name;
}

}  // namespace
}  // namespace tarnu::capture
