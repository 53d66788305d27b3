// The timer commands and the timer task against a real database file and a recording app.
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/time_text.hpp"
#include "common/uuid.hpp"
#include "core/telemetry.hpp"
#include "timer/timer_commands.hpp"
#include "timer/timer_fixture.hpp"
#include "timer/timer_task.hpp"

namespace tarnu::testing {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string command_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

std::optional<core::Breadcrumb> last_breadcrumb_with(const std::string& prefix) {
  auto crumbs = core::current_breadcrumbs();
  for (auto it = crumbs.rbegin(); it != crumbs.rend(); ++it)
    if (it->message.rfind(prefix, 0) == 0) return *it;
  return std::nullopt;
}

class TimerCommands : public TimerFixture {};

TEST_F(TimerCommands, StartPauseResumeStopRunsOneSessionWithEventsInOrder) {
  auto& counters = timer_state->activity;
  counters.key_presses = 11;  // left over from an earlier session: a start clears them
  counters.mouse_clicks = 12;
  counters.mouse_scrolls = 13;
  common::UtcTime start = clock.now();

  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Running);
  EXPECT_EQ(counters.key_presses, 0u);
  EXPECT_EQ(counters.mouse_clicks, 0u);
  EXPECT_EQ(counters.mouse_scrolls, 0u);
  EXPECT_TRUE(timer_state->activity_enabled);
  EXPECT_TRUE(timer_state->running);
  auto id = timer::get_current_session_id(*timer_state);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(*id, common::parse_uuid(*id).value());  // lower-case hyphenated
  ASSERT_TRUE(wait_events(1));
  {
    auto rows = session_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, *id);
    EXPECT_EQ(rows[0].start_time, "2026-03-01T09:00:00.250+00:00");
    EXPECT_FALSE(rows[0].end_time);
    EXPECT_FALSE(rows[0].key_press_count);
    EXPECT_FALSE(rows[0].synced);
  }
  EXPECT_TRUE(logs.has("Started session with ID: " + *id));
  EXPECT_TRUE(wait_until([&] { return logs.has("Timer task started for session " + *id + "."); }));
  ASSERT_TRUE(last_breadcrumb_with("Timer started."));
  EXPECT_EQ(last_breadcrumb_with("Timer started.")->message, "Timer started. Session ID: " + *id);

  counters.key_presses = 3;
  timer::pause_timer(*timer_state, app.handle());
  EXPECT_FALSE(timer_state->activity_enabled);
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Paused);
  EXPECT_TRUE(timer_state->running);

  timer::resume_timer(*timer_state, app.handle());
  EXPECT_TRUE(timer_state->activity_enabled);
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Running);
  EXPECT_EQ(counters.key_presses, 3u);  // pause and resume keep the counts

  // The stored counts are the counters' low 32 bits read as signed numbers.
  counters.key_presses = (std::uint64_t{1} << 32) + 7;
  counters.mouse_clicks = std::uint64_t{1} << 31;
  clock.advance(1h + 2s + 500us);
  timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
  EXPECT_FALSE(timer_state->activity_enabled);
  EXPECT_FALSE(timer_state->running);
  EXPECT_FALSE(timer::get_current_session_id(*timer_state));
  EXPECT_FALSE(has_sender());
  ASSERT_TRUE(wait_idle());

  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Paused", "Running", "Stopped"}));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  EXPECT_EQ(timer::get_elapsed_time(*timer_state, clock.fn()), 0u);
  auto rows = session_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].start_time, common::format_utc(start));
  EXPECT_EQ(rows[0].end_time, "2026-03-01T10:00:02.250500+00:00");
  EXPECT_EQ(rows[0].key_press_count, 7);
  EXPECT_EQ(rows[0].mouse_click_count, -2147483648LL);
  EXPECT_FALSE(rows[0].synced);
  EXPECT_TRUE(logs.has("Final counts - Keys: 7, Clicks: -2147483648"));
  EXPECT_TRUE(logs.has("Ended session with ID: " + *id + " and saved activity counts."));
  auto crumb = last_breadcrumb_with("Timer stopped.");
  ASSERT_TRUE(crumb);
  EXPECT_EQ(crumb->message, "Timer stopped. Session ID: " + *id + " updated in DB.");
  EXPECT_EQ(crumb->category, "timer");
  EXPECT_EQ(crumb->data, (json{{"session_id", *id}, {"final_key_presses", 7}, {"final_mouse_clicks", -2147483648LL}}));
  // The task saw the Stop itself, not just the channel closing behind it.
  long stop = logs.index_of("Timer task received STOP command.");
  long finished = logs.index_of("Timer task finished.");
  EXPECT_GE(stop, 0);
  EXPECT_GT(finished, stop);
  EXPECT_FALSE(logs.has("Timer command channel disconnected. Stopping task."));
}

// A refused command changes nothing (a refused stop only clears timer_running).
TEST_F(TimerCommands, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    timer::TimerStatus status;
    std::function<void(TimerFixture&)> call;
    const char* error;
  };
  auto start = [](TimerFixture& f) { timer::start_timer(f.timer_state, f.pool, f.app.handle(), f.clock.fn()); };
  auto pause = [](TimerFixture& f) { timer::pause_timer(*f.timer_state, f.app.handle()); };
  auto resume = [](TimerFixture& f) { timer::resume_timer(*f.timer_state, f.app.handle()); };
  auto stop = [](TimerFixture& f) { timer::stop_timer(*f.timer_state, f.pool, f.app.handle(), f.clock.fn()); };
  std::vector<Case> cases = {
      {"start while running", timer::TimerStatus::Running, start, "Timer is already running or paused."},
      {"start while paused", timer::TimerStatus::Paused, start, "Timer is already running or paused."},
      {"pause while stopped", timer::TimerStatus::Stopped, pause, "Timer is not running."},
      {"pause while paused", timer::TimerStatus::Paused, pause, "Timer is not running."},
      {"resume while stopped", timer::TimerStatus::Stopped, resume, "Timer is not paused."},
      {"resume while running", timer::TimerStatus::Running, resume, "Timer is not paused."},
      {"stop while stopped", timer::TimerStatus::Stopped, stop, "Timer is already stopped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = timer::make_timer_channel();
    timer_state->session.lock()->status = c.status;
    timer_state->session.lock()->commands = tx;
    timer_state->session.lock()->id = "0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f";
    timer_state->session.lock()->start = clock.now();
    timer_state->activity.key_presses = 5;
    timer_state->activity.mouse_clicks = 6;
    timer_state->activity.mouse_scrolls = 7;
    timer_state->activity_enabled.store(true);
    timer_state->running.store(true);
    app.clear_events();

    EXPECT_EQ(command_error([&] { c.call(*this); }), c.error);

    EXPECT_EQ(timer_state->session.lock()->status, c.status);
    EXPECT_EQ(timer_state->session.lock()->id, "0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f");
    EXPECT_EQ(timer_state->session.lock()->start, clock.now());
    EXPECT_EQ(timer_state->activity.key_presses, 5u);
    EXPECT_EQ(timer_state->activity.mouse_clicks, 6u);
    EXPECT_EQ(timer_state->activity.mouse_scrolls, 7u);
    EXPECT_TRUE(timer_state->activity_enabled);
    bool refused_stop = c.error == std::string("Timer is already stopped.");
    EXPECT_EQ(timer_state->running, !refused_stop);  // a refused stop clears the close guard's flag
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(rx.try_recv().first, common::RecvStatus::Empty);  // nothing sent, sender still in place
    EXPECT_EQ(app.handle()->tasks().live(), 0u);
    EXPECT_TRUE(session_rows().empty());
  }
}

// Without a task to tell, pause and resume force Stopped and fail; stop forces it and succeeds.
TEST_F(TimerCommands, MissingChannelForcesStopped) {
  struct Case {
    const char* name;
    timer::TimerStatus status;
    std::function<void(TimerFixture&)> call;
    const char* error;  // nullptr: the command succeeds
    const char* log_line;
  };
  std::vector<Case> cases = {
      {"pause", timer::TimerStatus::Running,
       [](TimerFixture& f) { timer::pause_timer(*f.timer_state, f.app.handle()); },
       "Timer command channel not found, task may have stopped.",
       "Command channel not found while pausing. Forcing status update."},
      {"resume", timer::TimerStatus::Paused,
       [](TimerFixture& f) { timer::resume_timer(*f.timer_state, f.app.handle()); },
       "Timer command channel not found, task may have stopped.",
       "Command channel not found while resuming. Forcing status update."},
      {"stop", timer::TimerStatus::Running,
       [](TimerFixture& f) { timer::stop_timer(*f.timer_state, f.pool, f.app.handle(), f.clock.fn()); }, nullptr,
       "Command channel not found while stopping. Forcing status update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timer_state->session.lock()->status = c.status;
    timer_state->session.lock()->commands.reset();
    timer_state->session.lock()->id = "0b6e1d1e-58b8-4c0b-9d8e-7f0a3c1e2d4f";
    timer_state->session.lock()->start = clock.now();
    timer_state->activity_enabled.store(true);
    timer_state->running.store(true);
    app.clear_events();

    EXPECT_EQ(command_error([&] { c.call(*this); }), c.error ? c.error : "<no error>");
    EXPECT_EQ(timer_state->session.lock()->status, timer::TimerStatus::Stopped);
    EXPECT_FALSE(timer_state->activity_enabled);
    EXPECT_FALSE(timer_state->running);
    EXPECT_EQ(status_events(), std::vector<json>{"Stopped"});
    EXPECT_TRUE(logs.has(c.log_line));
    // Only stop ends the session; the forced stops of pause and resume keep it.
    EXPECT_EQ(timer_state->session.lock()->id.has_value(), c.error != nullptr);
    EXPECT_EQ(timer_state->session.lock()->start.has_value(), c.error != nullptr);
  }
}

// A sender whose task has ended: pause and resume fail and change nothing; stop forces Stopped.
TEST_F(TimerCommands, SendToEndedTask) {
  struct Case {
    const char* name;
    timer::TimerStatus status;
    std::function<void(TimerFixture&)> call;
    const char* error;
  };
  std::vector<Case> cases = {
      {"pause", timer::TimerStatus::Running,
       [](TimerFixture& f) { timer::pause_timer(*f.timer_state, f.app.handle()); },
       "Failed to send pause command: channel closed"},
      {"resume", timer::TimerStatus::Paused,
       [](TimerFixture& f) { timer::resume_timer(*f.timer_state, f.app.handle()); },
       "Failed to send resume command: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = timer::make_timer_channel();
    rx.close();
    timer_state->session.lock()->status = c.status;
    timer_state->session.lock()->commands = tx;
    timer_state->activity_enabled.store(c.status == timer::TimerStatus::Running);
    timer_state->running.store(true);
    app.clear_events();

    EXPECT_EQ(command_error([&] { c.call(*this); }), c.error);
    EXPECT_EQ(timer_state->session.lock()->status, c.status);
    EXPECT_EQ(timer_state->activity_enabled, c.status == timer::TimerStatus::Running);
    EXPECT_TRUE(timer_state->running);
    EXPECT_TRUE(has_sender());
    EXPECT_TRUE(app.events().empty());
  }

  auto [tx, rx] = timer::make_timer_channel();
  rx.close();
  timer_state->session.lock()->status = timer::TimerStatus::Paused;
  timer_state->session.lock()->commands = tx;
  app.clear_events();
  timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
  EXPECT_EQ(timer_state->session.lock()->status, timer::TimerStatus::Stopped);
  EXPECT_EQ(status_events(), std::vector<json>{"Stopped"});
  EXPECT_FALSE(has_sender());
  EXPECT_TRUE(logs.has("Failed to send stop command or channel closed. Forcing status update."));
  // No session was stored: no statement runs, and that is reported.
  EXPECT_TRUE(logs.has("Warning: Could not find current session ID when stopping timer to save activity counts."));
}

// Database failures never fail a start or a stop.
TEST_F(TimerCommands, UnavailableDatabaseDoesNotStopTheTimer) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<core::db::Pool>()> pool;
    const char* cause;
  };
  TempDir other;
  std::vector<Case> cases = {
      {"cannot be opened",
       [&] {
         return core::db::Pool::connect_lazy(core::db::PoolSettings{},
                                             "sqlite:" + (other / "missing" / "tarnu.db").string() + "?mode=rw");
       },
       "unable to open database file"},
      {"no sessions table",
       [&] {
         return core::db::Pool::connect_lazy(core::db::PoolSettings{},
                                             "sqlite:" + (other / "empty.db").string() + "?mode=rwc");
       },
       "no such table: sessions"},
  };
  std::size_t inserts_before = 0, updates_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = c.pool();
    auto s = std::make_shared<timer::TimerState>();
    app.clear_events();
    timer::start_timer(s, db, app.handle(), clock.fn());
    EXPECT_EQ(s->session.lock()->status, timer::TimerStatus::Running);
    EXPECT_TRUE(timer::get_current_session_id(*s));
    EXPECT_TRUE(s->session.lock()->start.has_value());
    EXPECT_TRUE(s->session.lock()->commands.has_value());
    // Counts the warnings with `text` so far; the newest must carry this case's cause.
    auto warn_lines = [&](const std::string& text) {
      std::size_t n = 0;
      std::string last;
      for (const auto& l : logs.lines())
        if (l.find("[WARN] " + text) != std::string::npos) {
          ++n;
          last = l;
        }
      EXPECT_NE(last.find(c.cause), std::string::npos) << last;
      return n;
    };
    // One warning per statement, carrying the database's own error after the text.
    EXPECT_EQ(warn_lines("Local DB session insert failed (non-fatal): "), inserts_before + 1);
    inserts_before += 1;

    timer::stop_timer(*s, db, app.handle(), clock.fn());
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(s->session.lock()->status, timer::TimerStatus::Stopped);
    EXPECT_EQ(warn_lines("Local DB session update failed (non-fatal): "), updates_before + 1);
    updates_before += 1;
    // The breadcrumb is left whether or not the row could be written.
    EXPECT_TRUE(last_breadcrumb_with("Timer stopped. Session ID: "));
    EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Stopped"}));
  }
}

TEST_F(TimerCommands, ElapsedTimeIsWholeWallClockSecondsSinceStart) {
  EXPECT_EQ(timer::get_elapsed_time(*timer_state, clock.fn()), 0u);  // never started

  common::UtcTime start = clock.now();
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  struct Case {
    std::chrono::nanoseconds since_start;
    std::uint64_t expected;
  };
  for (auto c : {Case{0ns, 0}, Case{2900ms, 2}, Case{3s, 3}, Case{-5s, 0}, Case{-1ns, 0}, Case{1800s + 999ms, 1800}}) {
    clock.set(start + c.since_start);
    EXPECT_EQ(timer::get_elapsed_time(*timer_state, clock.fn()), c.expected) << c.since_start.count() << " ns";
  }

  // Paused time is not subtracted: 20 minutes running, 10 paused.
  clock.set(start + 20min);
  timer::pause_timer(*timer_state, app.handle());
  ASSERT_TRUE(wait_events(2));
  clock.set(start + 30min);
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Paused);
  EXPECT_EQ(timer::get_elapsed_time(*timer_state, clock.fn()), 1800u);

  // A running status without a stored start reads as 0 and says so.
  timer_state->session.lock()->start.reset();
  EXPECT_EQ(timer::get_elapsed_time(*timer_state, clock.fn()), 0u);
  EXPECT_TRUE(logs.has("Warning: Timer is running/paused but session start time is missing."));
}

TEST_F(TimerCommands, SessionIdIsPresentOnlyBetweenStartAndStop) {
  EXPECT_FALSE(timer::get_current_session_id(*timer_state));
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  auto first = timer::get_current_session_id(*timer_state);
  ASSERT_TRUE(first);
  timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
  EXPECT_FALSE(timer::get_current_session_id(*timer_state));
  ASSERT_TRUE(wait_idle());
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  auto second = timer::get_current_session_id(*timer_state);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
  EXPECT_EQ(session_rows().size(), 2u);
}

// Commands that follow each other faster than the task applies them never wait for it: the
// task has taken the first Pause and waits for the status lock, a second Pause is queued,
// and stop sends while holding that lock. All three land, in order.
TEST_F(TimerCommands, CommandsQueueWhileTheTaskWaitsForTheStatusLock) {
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  ASSERT_TRUE(wait_events(1));

  std::promise<void> task_holding, task_go;
  auto go = task_go.get_future().share();
  // Hold the task just after it took the first Pause off the channel, before it asks for the
  // status lock; let it go on once stop holds that lock.
  logs.on_first("Timer task received PAUSE command.", [&task_holding, go] {
    task_holding.set_value();
    go.wait();
  });
  logs.on_first("Stopping timer...", [&task_go] { task_go.set_value(); });

  timer::pause_timer(*timer_state, app.handle());
  ASSERT_EQ(task_holding.get_future().wait_for(10s), std::future_status::ready);
  timer::pause_timer(*timer_state, app.handle());  // the task has not applied the first: still Running

  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([this, stopped] {
    timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
    stopped->set_value();
  }).detach();
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "stop_timer waited for the timer task while holding the status lock";
    std::_Exit(1);  // the threads are deadlocked; nothing can be cleaned up
  }

  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Paused", "Paused", "Stopped"}));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Stopped);
  EXPECT_FALSE(timer_state->activity_enabled);
  EXPECT_FALSE(timer_state->running);
  EXPECT_EQ(logs.count("Timer task received PAUSE command."), 2u);
  EXPECT_TRUE(logs.has("Timer task received STOP command."));
}

// A start or a stop is one step under the timer's lock: a reader racing them finds the session
// as it was or as the command left it, never part of each. Open: the channel, the id, the start
// and both flags, the status Running; closed: none of them, and the session's row already has
// its end. The status reaches Stopped only afterwards, from the task.
TEST_F(TimerCommands, AReaderNeverSeesAStartOrAStopHalfMade) {
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> open_seen{0}, closed_seen{0};
  std::vector<std::string> mixes, unended;
  std::thread reader([&] {
    std::optional<std::string> last_open;
    while (!done.load()) {
      bool open;
      {
        auto session = timer_state->session.lock();
        open = session->id.has_value();
        const bool whole = session->start.has_value() == open && session->commands.has_value() == open &&
                           timer_state->running.load() == open && timer_state->activity_enabled.load() == open &&
                           (!open || session->status == timer::TimerStatus::Running);
        if (!whole)
          mixes.push_back(fmt::format("id {} start {} channel {} running {} counting {} status {}", open,
                                      session->start.has_value(), session->commands.has_value(),
                                      timer_state->running.load(), timer_state->activity_enabled.load(),
                                      timer::status_text(session->status)));
        if (open) last_open = session->id;
      }
      (open ? open_seen : closed_seen)++;
      if (!open && last_open) {
        // The statement is used only while its connection is held.
        auto lease = pool->acquire();
        auto st = lease->prepare("SELECT end_time FROM sessions WHERE id = ?");
        st.bind(1, *last_open);
        if (!st.step() || !st.column_opt_text(0)) unended.push_back(*last_open);
        last_open.reset();
      }
    }
  });
  auto status = [&] { return timer_state->session.lock()->status; };
  for (int i = 0; i < kRounds; ++i) {
    timer::start_timer(timer_state, pool, app.handle(), clock.fn());
    // Once, the reader is let see the open session; the other rounds race it as they come.
    if (i == 0) {
      EXPECT_TRUE(wait_until([&] { return open_seen.load() > 0; }));
    }
    timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
    ASSERT_TRUE(wait_until([&] { return status() == timer::TimerStatus::Stopped; }));
  }
  const int closed_before = closed_seen.load();
  EXPECT_TRUE(wait_until([&] { return closed_seen.load() > closed_before; }));
  done = true;
  reader.join();
  if (!mixes.empty()) ADD_FAILURE() << mixes.size() << " half-made states, the first: " << mixes.front();
  if (!unended.empty()) ADD_FAILURE() << "closed in memory before its row: " << unended.front();
  EXPECT_EQ(session_rows().size(), static_cast<std::size_t>(kRounds));
}

// A command's status change lands only after the command has released the status lock.
TEST_F(TimerCommands, TaskAppliesTheCommandAfterTheCommandEnds) {
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  ASSERT_TRUE(wait_events(1));
  {
    // Play a command that still holds the timer's lock after sending Pause.
    auto session = timer_state->session.lock();
    session->commands->send(timer::TimerCommand::Pause);
    ASSERT_TRUE(wait_until([&] { return logs.has("Timer task received PAUSE command."); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(session->status, timer::TimerStatus::Running);
    EXPECT_EQ(app.events().size(), 1u);
  }
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(timer::get_timer_status(*timer_state), timer::TimerStatus::Paused);
  // Pause while paused is refused; a second Pause that reached the task stores Paused again.
  (timer_state->session.lock()->commands)->send(timer::TimerCommand::Pause);
  ASSERT_TRUE(wait_events(3));
  (timer_state->session.lock()->commands)->send(timer::TimerCommand::Resume);
  (timer_state->session.lock()->commands)->send(timer::TimerCommand::Resume);  // Running again while Running
  ASSERT_TRUE(wait_events(5));
  EXPECT_EQ(status_events(), (std::vector<json>{"Running", "Paused", "Paused", "Running", "Running"}));
}

// The session's mark (the last moment the program is known to have run it): written when its task
// begins and refreshed on a timer while it lives, running or paused; never after the session ended.
class SessionMarks : public TimerFixture {
 protected:
  std::optional<std::string> mark_of(const std::string& id) {
    // The statement is used only while its connection is held: the task writes marks meanwhile.
    auto lease = pool->acquire();
    auto st = lease->prepare("SELECT last_alive_at FROM sessions WHERE id = ?");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.column_opt_text(0);
  }
  // The fixture's clock, counting how often the task read it.
  std::function<common::UtcTime()> counted_clock() {
    return [this] {
      ++reads;
      return clock.now();
    };
  }
  void open_row(const std::string& id) {
    pool->acquire()
        ->prepare("INSERT INTO sessions (id, start_time) VALUES (?, ?)")
        .bind(1, id)
        .bind(2, common::format_utc(clock.now()))
        .step();
  }
  std::atomic<int> reads{0};
};

TEST_F(SessionMarks, AStartedTimerMarksItsSessionAtOnce) {
  timer::start_timer(timer_state, pool, app.handle(), clock.fn());
  auto id = timer::get_current_session_id(*timer_state).value();
  ASSERT_TRUE(wait_until([&] { return mark_of(id) == "2026-03-01T09:00:00.250+00:00"; }));
  timer::stop_timer(*timer_state, pool, app.handle(), clock.fn());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(session_rows().at(0).end_time, "2026-03-01T09:00:00.250+00:00");
}

TEST_F(SessionMarks, TheMarkFollowsTheClockWhileTheSessionLivesAndStopsAtItsEnd) {
  open_row("s");
  auto [tx, rx] = timer::make_timer_channel();
  timer::spawn_timer_task(app.handle(), "s", timer_state, std::move(rx),
                          timer::SessionMark{pool, counted_clock(), 1ms});
  clock.advance(90s);
  ASSERT_TRUE(wait_until([&] { return mark_of("s") == "2026-03-01T09:01:30.250+00:00"; }));
  tx.send(timer::TimerCommand::Pause);  // paused, the program still runs: the mark goes on
  clock.advance(60s);
  ASSERT_TRUE(wait_until([&] { return mark_of("s") == "2026-03-01T09:02:30.250+00:00"; }));
  // Stopped: the row has its end; a mark written after it would not change the row.
  pool->acquire()->execute("UPDATE sessions SET end_time = '2026-03-01T09:02:40+00:00' WHERE id = 's'");
  clock.advance(60s);
  const int before = reads.load();
  ASSERT_TRUE(wait_until([&] { return reads.load() >= before + 2; }));  // at least one more write tried
  EXPECT_EQ(mark_of("s"), "2026-03-01T09:02:30.250+00:00");
  tx.send(timer::TimerCommand::Stop);
  ASSERT_TRUE(wait_idle());
}

TEST_F(SessionMarks, CommandsDoNotWriteTheMarkOnlyItsIntervalDoes) {
  open_row("s");
  auto [tx, rx] = timer::make_timer_channel();
  for (auto c : {timer::TimerCommand::Pause, timer::TimerCommand::Resume, timer::TimerCommand::Pause,
                 timer::TimerCommand::Resume, timer::TimerCommand::Stop})
    tx.send(c);
  timer::spawn_timer_task(app.handle(), "s", timer_state, std::move(rx),
                          timer::SessionMark{pool, counted_clock(), 1min});
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(reads.load(), 1);  // the mark at its beginning, none per command
  EXPECT_EQ(mark_of("s"), "2026-03-01T09:00:00.250+00:00");
  EXPECT_EQ(status_events().size(), 5u);
}

}  // namespace
}  // namespace tarnu::testing
