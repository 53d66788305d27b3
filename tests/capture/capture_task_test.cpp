// The capture task's state machine, run on the test's thread with scripted sleeps, tokens
// and cycles: every sleep is a step at which the test may send commands or move the
// generation on, so each run is deterministic and instant.
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/capture_task.hpp"
#include "common/uuid.hpp"
#include "core/logging.hpp"
#include "core/telemetry.hpp"
#include "support/test_support.hpp"

namespace tarnu::capture {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

struct Harness {
  testing::RecordingApp app;
  std::shared_ptr<capture::CaptureControl> state = std::make_shared<capture::CaptureControl>();
  std::optional<common::Sender<capture::CaptureCommand>> tx;
  CaptureTaskInputs inputs;

  // Every call into a fake appends one entry here in call order, so a test can compare the whole
  // sequence of waits, polls, token checks and cycles at once.
  std::vector<std::string> steps;                 // "wait 20", "poll", "check", "cycle"
  // Each token check pops the front result; a monostate stands for no token and a TokenReadError
  // for an unreadable store.
  std::deque<TokenReadResult> tokens;             // then a token forever
  // A string entry is a failed cycle's error message and nullopt a success.
  std::deque<std::optional<std::string>> cycles;  // then success forever
  // Runs at every sleep (0-based count of sleeps so far) before it "passes".
  std::function<void(Harness&, std::size_t)> on_sleep = [](Harness& h, std::size_t n) {
    // Guards against a task that never ends by throwing from inside the sleep fake instead of
    // spinning; a test that assigns its own on_sleep replaces this guard too.
    if (n > 200) throw std::runtime_error("the task did not end");
    (void)h;
  };
  // One counter shared by the wait and poll fakes, so n in on_sleep counts every sleep of either
  // kind.
  std::size_t sleeps = 0;
  // The (lo, hi) bounds of each random draw, so a test can check which interval each wait came
  // from.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> draws;

  // Guards lines: the log sink appends under it and logged() reads under it.
  std::mutex m;
  std::vector<std::string> lines;

  Harness() {
    // Ten slots hold every command a script queues during one sleep; the sender sits in an
    // optional so a test can reset it and close the channel.
    auto [s, r] = common::make_channel<capture::CaptureCommand>(10);
    tx = std::move(s);
    inputs.app = app.handle();
    inputs.screenshots_dir = app.data_dir() / "screenshots";
    inputs.timer_id = "timer-7";
    inputs.min_interval_secs = 20;
    inputs.max_interval_secs = 40;
    inputs.commands = std::move(r);
    inputs.capture_state = state;
    inputs.activity_counters = std::make_shared<timer::ActivityCounters>();
    // The task's own generation; it matches the shared one set below until supersede() moves the
    // shared one past it.
    inputs.generation = 1;
    // As after an accepted start.
    auto cs = state->lock();
    cs->generation = 1;
    cs->status = capture::CaptureStatus::Running;
    // Sends every log line into lines for the life of the harness; the destructor uninstalls the
    // sink.
    core::log::install({std::make_shared<core::log::CallbackSink>([this](const std::string& l, core::log::Level) {
      std::lock_guard lk(m);
      lines.push_back(l);
    })});
  }
  ~Harness() { core::log::uninstall(); }

  // Fails the test if the channel is full or closed.
  void send(capture::CaptureCommand c) { ASSERT_EQ(tx->try_send(c), common::SendError::None); }
  // Bumps the shared generation under its lock so the running task's generation 1 no longer
  // matches.
  void supersede() { ++state->lock()->generation; }

  // Builds the fakes, then runs the task to its end on this thread; nothing really sleeps, and a
  // command sent inside on_sleep is already queued when the fake sleep returns.
  void run() {
    CaptureTaskDeps deps;
    // The inbox argument is ignored: the wait is only recorded and handed to on_sleep.
    deps.sleep_secs = [this](std::uint64_t s, CommandInbox&) {
      steps.push_back("wait " + std::to_string(s));
      on_sleep(*this, sleeps++);
    };
    deps.sleep_ms = [this](std::uint64_t ms, CommandInbox&) {
      steps.push_back("poll " + std::to_string(ms));
      on_sleep(*this, sleeps++);
    };
    deps.random_between = [this](std::uint64_t lo, std::uint64_t hi) {
      draws.emplace_back(lo, hi);
      // Returns lo + 3 capped at hi: bounds 20 and 40 give 23, while equal bounds 25 and 25 give
      // 25 because 28 exceeds 25.
      return lo + 3 > hi ? hi : lo + 3;
    };
    deps.read_token = [this](core::AppHandle&) -> TokenReadResult {
      steps.push_back("check");
      if (tokens.empty()) return std::string("token");
      auto t = tokens.front();
      tokens.pop_front();
      return t;
    };
    // Each cycle run records "cycle" before it takes its scripted result.
    deps.make_cycle = [this](const CaptureTaskInputs&) -> CycleRunner {
      return [this]() -> std::optional<std::string> {
        steps.push_back("cycle");
        if (cycles.empty()) return std::nullopt;
        auto c = cycles.front();
        cycles.pop_front();
        return c;
      };
    };
    run_screenshot_capture_task(std::move(inputs), deps);
  }

  // Events other than heartbeats as "name payload", heartbeats as "beat <status>".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      // Heartbeat payloads are objects and every other event's payload is a plain string;
      // get<std::string>() throws on any other shape, so an unexpected payload fails the test.
      if (e.event == "screenshot_heartbeat") out.push_back("beat " + e.payload["status"].get<std::string>());
      else out.push_back(e.event + " " + e.payload.get<std::string>());
    }
    return out;
  }
  // Matches a substring after the level and target prefix, so message may be just the start of a
  // line, as in the directory check where the system's reason follows.
  bool logged(const std::string& level, const std::string& message) {
    std::lock_guard lk(m);
    for (const auto& l : lines)
      if (l.find("[tarnu_desktop::screenshot_capture][" + level + "] " + message) != std::string::npos) return true;
    return false;
  }
  capture::CaptureStatus status() { return state->lock()->status; }
};

using Steps = std::vector<std::string>;

// Sending Start before run is the usual path, which yields the Running status event and the START
// log; the third sleep (n == 2) carries the stop.
TEST(CaptureTask, UsualStartWaitsOnceThenChecksAndCaptures) {
  Harness h;
  h.inputs.min_interval_secs = h.inputs.max_interval_secs = 25;
  h.send(capture::CaptureCommand::Start);
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 2) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  // Equal bounds: every wait is exactly that long; the stop sent during the third wait is
  // taken when it runs out, without a capture.
  EXPECT_EQ(h.steps, (Steps{"wait 25", "check", "cycle", "wait 25", "check", "cycle", "wait 25"}));
  // One alive heartbeat follows each successful cycle; none follows the last wait because no
  // capture happens after the stop.
  EXPECT_EQ(h.events(), (Steps{"screenshot_status Running", "beat alive", "beat alive", "screenshot_status Stopped"}));
  EXPECT_EQ(h.status(), capture::CaptureStatus::Stopped);
  // Event 0 is the Running status, so event 1 is the first heartbeat.
  auto beat = h.app.events()[1].payload;
  EXPECT_EQ(beat["timer_id"], "timer-7");
  EXPECT_TRUE(common::parse_rfc3339(beat["timestamp"].get<std::string>()));
  // nlohmann::json orders object keys alphabetically by default, so this prefix pins the status
  // and timer_id keys and values ahead of timestamp.
  EXPECT_EQ(beat.dump().rfind("{\"status\":\"alive\",\"timer_id\":\"timer-7\",\"timestamp\":", 0), 0u);
  EXPECT_TRUE(h.logged("INFO", "Screenshot capture received START command"));
  EXPECT_TRUE(h.logged("INFO", "Screenshot capture task finished"));
  EXPECT_TRUE(std::filesystem::is_directory(h.app.data_dir() / "screenshots"));
  struct stat st {};
  ASSERT_EQ(::stat((h.app.data_dir() / "screenshots").c_str(), &st), 0);
  // The task creates the folder readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// No Start is sent, so the first event is a heartbeat; with timer_id reset, its payload carries
// null.
TEST(CaptureTask, RandomWaitsAreDrawnBetweenTheBounds) {
  Harness h;
  h.inputs.timer_id.reset();
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 1) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  // Each of the two waits draws from min 20 to max 40, and the fake returns 23 both times.
  EXPECT_EQ(h.draws, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{20, 40}, {20, 40}}));
  EXPECT_EQ(h.steps, (Steps{"wait 23", "check", "cycle", "wait 23"}));
  EXPECT_TRUE(h.app.events()[0].payload["timer_id"].is_null());
}

// Each missing token counts as one attempt: attempts 1 to 4 wait 30s and retry, and attempt 5 ends
// the task at the fifth check, with no cycle run and no stop needed.
TEST(CaptureTask, MissingTokenRetriesFourTimesThenEndsLoggedOut) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.tokens.push_back(std::monostate{});
  h.run();
  EXPECT_EQ(h.steps, (Steps{"wait 23", "check", "wait 30", "check", "wait 30", "check", "wait 30", "check", "wait 30",
                            "check"}));
  Steps expected;
  for (int i = 1; i <= 4; ++i) {
    expected.push_back("screenshot_error Auth lost. Retrying in 30s (attempt " + std::to_string(i) + "/5)");
    expected.push_back("beat auth_retry");
  }
  expected.insert(expected.end(), {"screenshot_status Stopped",
                                   "screenshot_error User logged out. Screenshot capture stopped after max retries.",
                                   "screenshot_capture_terminated logged_out"});
  EXPECT_EQ(h.events(), expected);
  EXPECT_TRUE(h.logged("WARN", "User is not authenticated (attempt 4/5). Retrying in 30s."));
  EXPECT_TRUE(h.logged("ERROR", "Max auth retries reached. Stopping screenshot capture permanently."));
}

// Seven unreadable-store results come before a token: the waits double 30, 60, 120, 240 and hold
// at 300 from the fifth failure on, with no retry limit. The eighth check succeeds, a cycle runs,
// and the next usual wait (n == 8) carries the stop.
TEST(CaptureTask, UnreadableStoreBacksOffWithoutLimitAndRecovers) {
  Harness h;
  for (int i = 0; i < 7; ++i) h.tokens.push_back(core::TokenReadError{"store locked"});
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 8) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  EXPECT_EQ(h.steps,
            (Steps{"wait 23", "check", "wait 30", "check", "wait 60", "check", "wait 120", "check", "wait 240", "check",
                   "wait 300", "check", "wait 300", "check", "wait 300", "check", "cycle", "wait 23"}));
  EXPECT_EQ(h.events()[0], "screenshot_error Credential store unavailable. Retrying in 30s.");
  EXPECT_TRUE(h.logged(
      "WARN", "Credential store unreadable (store locked) \xE2\x80\x94 attempt 7. Not a logout; retrying in 300s."));
  EXPECT_TRUE(h.logged("INFO", "Authentication restored. Resuming normal capture."));
  // Attempt 1 gives 30s, attempt 5 would double to 480 and is held at 300, and an attempt count
  // near the 32-bit limit still gives 300.
  EXPECT_EQ(store_retry_delay_secs(1), 30u);
  EXPECT_EQ(store_retry_delay_secs(5), 300u);
  EXPECT_EQ(store_retry_delay_secs(4000000000u), 300u);
}

// Five missing tokens are interleaved with two store errors, and the logout still comes after
// seven checks, so a store error neither counts as nor clears a missing-token attempt.
TEST(CaptureTask, StoreErrorsDoNotResetTheMissingTokenCount) {
  Harness h;
  h.tokens = {std::monostate{}, core::TokenReadError{"e"}, std::monostate{}, core::TokenReadError{"e"},
              std::monostate{}, std::monostate{},          std::monostate{}};
  h.run();
  EXPECT_EQ(std::count(h.steps.begin(), h.steps.end(), "check"), 7);
  EXPECT_EQ(h.events().back(), "screenshot_capture_terminated logged_out");
}

// A failure wait is twice max_interval_secs, 2 × 40 = 80, starting right after the first failure;
// a success returns to the usual 23s draw, and the fourth sleep carries the stop.
TEST(CaptureTask, FailedCyclesBackOffToTwiceTheMaximumUntilOneSucceeds) {
  Harness h;
  // A text of this run's own, so that breadcrumbs of earlier runs in the process do not count.
  const std::string first = "Failed to get monitors: run " + common::new_uuid_v4();
  const std::string second = "Failed to get windows: run " + common::new_uuid_v4();
  h.cycles = {first, second, std::nullopt};
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 3) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  EXPECT_EQ(h.steps,
            (Steps{"wait 23", "check", "cycle", "wait 80", "check", "cycle", "wait 80", "check", "cycle", "wait 23"}));
  // Each failure emits its message and a capture_failing beat; only the success yields alive.
  EXPECT_EQ(h.events(), (Steps{"screenshot_error " + first, "beat capture_failing", "screenshot_error " + second,
                               "beat capture_failing", "beat alive", "screenshot_status Stopped"}));
  EXPECT_TRUE(h.logged("ERROR", "Error capturing screenshot: " + first));
  // The second failure in a row logs at WARN with its count, while the first logs at ERROR.
  EXPECT_TRUE(h.logged("WARN", "Error capturing screenshot (consecutive failure #2): " + second));
  EXPECT_TRUE(h.logged("WARN", "Capture has failed 2 consecutive times. Backing off to 80s before next attempt."));
  int ours = 0, later = 0;
  for (const auto& c : core::current_breadcrumbs()) {
    if (c.category == "screenshot" && c.message == "Error capturing screenshot: " + first) ++ours;
    if (c.message.find(second) != std::string::npos) ++later;
  }
  EXPECT_EQ(ours, 1);  // only the first failure in a row is reported
  EXPECT_EQ(later, 0);
}

// The maximum is 2^63, so doubling it would wrap to 0 in 64 bits; the failure wait must come out
// as the largest value instead. The first wait still draws 23, and the stop rides on the second
// sleep.
TEST(CaptureTask, BackOffSaturatesForHugeMaximum) {
  Harness h;
  h.inputs.max_interval_secs = kMaxU64 / 2 + 1;
  h.cycles = {std::string("No monitors found")};
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 1) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  // Four steps: the usual wait, a check, the failed cycle, then the saturated wait.
  ASSERT_EQ(h.steps.size(), 4u);
  EXPECT_EQ(h.steps[3], "wait " + std::to_string(kMaxU64));
}

// A pause during the first wait skips that check and capture, and while paused the task polls
// every 500 ms. After the resume in the third sleep it starts a fresh full wait rather than
// capturing at once.
TEST(CaptureTask, PauseDuringAWaitSkipsTheCaptureAndPollsUntilResumed) {
  Harness h;
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 0) h.send(capture::CaptureCommand::Pause);
    if (n == 2) h.send(capture::CaptureCommand::Resume);
    if (n == 3) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  EXPECT_EQ(h.steps, (Steps{"wait 23", "poll 500", "poll 500", "wait 23"}));
  EXPECT_EQ(h.events(), (Steps{"screenshot_status Paused", "screenshot_status Running", "screenshot_status Stopped"}));
}

// The pause replaces the third check, and the resume arrives in the first poll. After the fresh
// 23s wait the retry count goes on at 3 instead of restarting, so the logout still comes at
// attempt 5.
TEST(CaptureTask, PauseDuringAuthRetriesKeepsTheCount) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.tokens.push_back(std::monostate{});
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 2) h.send(capture::CaptureCommand::Pause);   // during the second retry sleep
    if (n == 3) h.send(capture::CaptureCommand::Resume);  // during the first poll
  };
  h.run();
  EXPECT_EQ(h.steps, (Steps{"wait 23", "check", "wait 30", "check", "wait 30", "poll 500", "wait 23", "check",
                            "wait 30", "check", "wait 30", "check"}));
  auto ev = h.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "screenshot_error Auth lost. Retrying in 30s (attempt 3/5)"), ev.end());
  EXPECT_EQ(ev.back(), "screenshot_capture_terminated logged_out");
}

// A Start sent to an already running task during its wait is dropped: no status event, no START
// log, and the capture goes ahead as usual.
TEST(CaptureTask, LateStartAfterTheFirstWaitChangesNothing) {
  Harness h;
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 0) h.send(capture::CaptureCommand::Start);
    if (n == 1) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  EXPECT_EQ(h.steps, (Steps{"wait 23", "check", "cycle", "wait 23"}));
  EXPECT_EQ(h.events(), (Steps{"beat alive", "screenshot_status Stopped"}));
  EXPECT_FALSE(h.logged("INFO", "Screenshot capture received START command"));
}

// A pause cuts a real wait short; one queued behind a late Start is still a pause, not the
// end of the wait that lets a capture through.
TEST(CaptureTask, PauseBehindALateStartPausesWithoutACapture) {
  Harness h;
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 0) {
      h.send(capture::CaptureCommand::Start);
      h.send(capture::CaptureCommand::Pause);
    }
    if (n == 1) h.send(capture::CaptureCommand::Stop);
  };
  h.run();
  // The poll shows the task went straight into the paused state, with no check or cycle run.
  EXPECT_EQ(h.steps, (Steps{"wait 23", "poll 500"}));
  EXPECT_EQ(h.events(), (Steps{"screenshot_status Paused", "screenshot_status Stopped"}));
}

// Commands queued ahead of a stop cannot delay it: the stop is taken first, after a wait as
// well as at the loop head while paused.
TEST(CaptureTask, StopIsNeverHeldBehindQueuedCommands) {
  struct Case {
    std::string name;
    std::function<void(Harness&, std::size_t)> script;
    Steps steps;
    Steps events;
  };
  // In both cases Stop is the last of four commands sent in one sleep, yet no status event is
  // emitted for the commands queued ahead of it.
  const std::vector<Case> cases = {
      {"queued during a wait",
       [](Harness& h, std::size_t) {
         // This script ignores n, so all four commands are queued during the first wait itself.
         for (auto c : {capture::CaptureCommand::Pause, capture::CaptureCommand::Resume, capture::CaptureCommand::Pause,
                        capture::CaptureCommand::Stop})
           h.send(c);
       },
       {"wait 23"},
       {"screenshot_status Stopped"}},
      {"queued while paused",
       [](Harness& h, std::size_t n) {
         if (n == 0) h.send(capture::CaptureCommand::Pause);
         if (n == 1)
           for (auto c : {capture::CaptureCommand::Resume, capture::CaptureCommand::Pause,
                          capture::CaptureCommand::Resume, capture::CaptureCommand::Stop})
             h.send(c);
       },
       {"wait 23", "poll 500"},
       {"screenshot_status Paused", "screenshot_status Stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.on_sleep = c.script;
    h.run();
    EXPECT_EQ(h.steps, c.steps);
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(h.status(), capture::CaptureStatus::Stopped);
  }
}

// Each case acts during the first wait; the old task then ends with no events, and its log line
// names where it noticed.
TEST(CaptureTask, SupersededTasksLeaveSilently) {
  struct Case {
    std::string name;
    std::function<void(Harness&, std::size_t)> script;
    Steps steps;
    Steps events;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"stop during a wait",
       [](Harness& h, std::size_t) {
         h.supersede();
         h.send(capture::CaptureCommand::Stop);
       },
       {"wait 23"},
       {},
       "Screenshot capture task superseded at stop; exiting silently"},
      {"pause during a wait, after a newer start",
       [](Harness& h, std::size_t) {
         h.supersede();
         h.send(capture::CaptureCommand::Pause);
       },
       {"wait 23"},
       {},
       "Screenshot capture task superseded at pause; exiting silently"},
      {"generation moved before the capture",
       [](Harness& h, std::size_t) { h.supersede(); },
       {"wait 23", "check"},
       {},
       "Screenshot capture task superseded before capture; exiting silently"},
      {"replaced by a newer start: channel closed",
       [](Harness& h, std::size_t) {
         // Resetting tx drops the harness's only sender, which closes the channel.
         h.supersede();
         h.tx.reset();
       },
       {"wait 23"},
       {},
       "Screenshot capture task superseded (command channel closed); exiting silently"},
  };
  // In the "before the capture" case the check step shows the generation is compared after the
  // token read but before any cycle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.on_sleep = c.script;
    h.run();
    EXPECT_EQ(h.steps, c.steps);
    EXPECT_EQ(h.events(), c.events);
    EXPECT_EQ(h.status(), capture::CaptureStatus::Running);  // the newer owner's status is untouched
    EXPECT_TRUE(h.logged("INFO", c.line));
  }
}

// Sleep n == 4 is the fourth 30s retry wait, just before the fifth missing-token check would end
// the task as logged out; superseded there, the task leaves without that event.
TEST(CaptureTask, SupersededDuringAuthRetryEndsWithoutEvents) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.tokens.push_back(std::monostate{});
  h.on_sleep = [](Harness& h, std::size_t n) {
    if (n == 4) h.supersede();
  };
  h.run();
  auto ev = h.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "screenshot_capture_terminated logged_out"), 0);
  EXPECT_TRUE(h.logged("INFO", "Screenshot capture task superseded during auth retry; exiting silently"));
}

// The sender is dropped before run while the generation is still current, so the task ends before
// any wait; unlike the superseded case, it emits Stopped and a warning.
TEST(CaptureTask, ChannelClosedWhileCurrentStops) {
  Harness h;
  h.tx.reset();
  h.run();
  EXPECT_TRUE(h.steps.empty());
  EXPECT_EQ(h.events(), (Steps{"screenshot_status Stopped"}));
  EXPECT_TRUE(h.logged("WARN", "Screenshot command channel disconnected unexpectedly. Stopping task."));
}

// A plain file named blocker sits where a parent folder must be, so creating the screenshots
// folder under it fails; the loop runs once as the current task and once superseded.
TEST(CaptureTask, FolderThatCannotBeCreatedEndsWithStorageUnavailable) {
  for (bool current : {true, false}) {
    SCOPED_TRACE(current);
    Harness h;
    // The temporary stream writes the file and closes it at the end of this statement.
    std::ofstream(h.app.data_dir() / "blocker") << "a file, not a folder";
    h.inputs.screenshots_dir = h.app.data_dir() / "blocker" / "screenshots";
    if (!current) h.supersede();
    h.run();
    EXPECT_TRUE(h.steps.empty());
    auto ev = h.events();
    if (current) {
      ASSERT_EQ(ev.size(), 3u);
      EXPECT_EQ(ev[0], "screenshot_status Stopped");
      EXPECT_EQ(ev[1].rfind("screenshot_error Cannot create screenshots directory: ", 0), 0u) << ev[1];
      EXPECT_EQ(ev[2], "screenshot_capture_terminated storage_unavailable");
    } else {
      EXPECT_TRUE(ev.empty());
      EXPECT_TRUE(h.logged("INFO", "Screenshot capture task superseded at startup; exiting silently"));
    }
    // Both the current and the superseded task log the creation error, and neither reaches the
    // normal finish log.
    EXPECT_TRUE(h.logged("ERROR", "Failed to create screenshots directory "));
    EXPECT_FALSE(h.logged("INFO", "Screenshot capture task finished"));
  }
}

}  // namespace
}  // namespace tarnu::capture
