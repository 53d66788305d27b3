// The input monitor against a private X server, with input injected through XTEST.
#include <cstdlib>
#include <thread>

#include "app/database_schema.hpp"
#include "platform/x11/input_monitor.hpp"
#include "support/xvfb.hpp"
#include "timer/timer_commands.hpp"
#include "timer/timer_fixture.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// These share their names with InputKind values.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

namespace tarnu::testing {
namespace {

using namespace std::chrono_literals;

// Input as a user would make it, through the XTEST extension on a connection of the test.
class FakeInput {
 public:
  explicit FakeInput(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) throw std::runtime_error("cannot open " + display);
    key_ = XKeysymToKeycode(dpy_, XK_a);
  }
  ~FakeInput() { XCloseDisplay(dpy_); }
  void key(bool down) { XTestFakeKeyEvent(dpy_, key_, down, CurrentTime); }
  void tap_key() {
    key(true);
    key(false);
  }
  void button(unsigned b) {
    XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
  }
  void move(int x, int y) { XTestFakeMotionEvent(dpy_, 0, x, y, CurrentTime); }
  void sync() { XSync(dpy_, False); }
  Display* display() const { return dpy_; }

 private:
  Display* dpy_;
  KeyCode key_;
};

// Every kind the listener reported, next to what the counting callback made of it.
struct Seen {
  std::atomic<int> kinds[6]{};
  int operator[](timer::InputKind k) const { return kinds[static_cast<int>(k)].load(); }
};

class ActivityMonitor : public ::testing::Test {
 public:
  ActivityMonitor() { timer_state->activity_enabled = true; }

  void start() {
    listener = std::thread([this] {
      auto count = timer::count_input_event(timer_state);
      timer::InputCallback cb = [this, count](timer::InputKind kind) {
        count(kind);
        seen.kinds[static_cast<int>(kind)].fetch_add(1);
      };
      error = platform::x11::listen_input(xvfb.display(), cb, &control);
    });
    ASSERT_TRUE(control.wait_ready(10s));
    input = std::make_unique<FakeInput>(xvfb.display());
  }
  void TearDown() override {
    control.stop();
    if (listener.joinable()) listener.join();
    EXPECT_FALSE(error) << *error;
  }
  // Waits until the listener has reported `n` releases, i.e. every press injected before them.
  bool wait_releases(int keys, int buttons) {
    return wait_until(
        [&] { return seen[timer::InputKind::KeyRelease] >= keys && seen[timer::InputKind::ButtonRelease] >= buttons; });
  }

  XvfbServer xvfb;
  std::shared_ptr<timer::TimerState> timer_state = std::make_shared<timer::TimerState>();
  timer::ActivityCounters& counters = timer_state->activity;
  platform::x11::ListenerControl control;
  Seen seen;
  std::optional<std::string> error;
  std::thread listener;
  std::unique_ptr<FakeInput> input;
};

TEST_F(ActivityMonitor, CountsKeysClicksAndWheelButNotMotion) {
  start();
  for (int i = 0; i < 3; ++i) input->tap_key();
  for (unsigned b : {1u, 2u, 3u, 8u, 9u}) input->button(b);  // left, middle, right, two extra buttons
  for (unsigned b : {4u, 5u, 6u, 7u}) input->button(b);      // wheel up, down, left, right
  for (int i = 0; i < 50; ++i) input->move(10 + i, 20 + i);
  input->sync();
  ASSERT_TRUE(wait_releases(3, 9));
  EXPECT_EQ(counters.key_presses, 3u);
  EXPECT_EQ(counters.mouse_clicks, 5u);
  EXPECT_EQ(counters.mouse_scrolls, 4u);
  // Motion is not even selected from the server.
  EXPECT_EQ(seen[timer::InputKind::Motion], 0);
}

TEST_F(ActivityMonitor, InputWhileCountingIsOffIsNeverCounted) {
  timer_state->activity_enabled.store(false);
  start();
  input->tap_key();
  input->button(1);
  input->button(4);
  input->sync();
  ASSERT_TRUE(wait_releases(1, 2));
  EXPECT_EQ(counters.key_presses, 0u);
  EXPECT_EQ(counters.mouse_clicks, 0u);
  EXPECT_EQ(counters.mouse_scrolls, 0u);

  timer_state->activity_enabled.store(true);
  input->tap_key();
  input->sync();
  ASSERT_TRUE(wait_releases(2, 2));
  EXPECT_EQ(counters.key_presses, 1u);  // only the key pressed after counting came on
  EXPECT_EQ(counters.mouse_clicks, 0u);
}

TEST_F(ActivityMonitor, AHeldKeyCountsEveryAutoRepeat) {
  start();
  // Repeat after 100 ms, then every 20 ms, so the test holds the key briefly.
  XkbSetAutoRepeatRate(input->display(), XkbUseCoreKbd, 100, 20);
  input->sync();
  input->key(true);
  input->sync();
  std::this_thread::sleep_for(600ms);
  input->key(false);
  input->sync();
  ASSERT_TRUE(wait_releases(1, 0));
  std::this_thread::sleep_for(50ms);
  // One press and about 25 repeats; only presses count.
  EXPECT_GE(counters.key_presses, 5u);
  EXPECT_EQ(counters.key_presses, static_cast<std::uint64_t>(seen[timer::InputKind::KeyPress]));
}

TEST_F(ActivityMonitor, TimerCommandsDecideWhatIsCounted) {
  TempDir dir;
  RecordingApp app;
  auto pool = app::setup_database(core::db::PoolSettings{}, "sqlite:" + (dir / "t.db").string() + "?mode=rwc");
  timer_state->activity_enabled = false;  // counting follows the timer from here on
  start();
  auto press_and_wait = [&] {
    int before = seen[timer::InputKind::KeyRelease];
    input->tap_key();
    input->sync();
    return wait_until([&] { return seen[timer::InputKind::KeyRelease] > before; });
  };
  ASSERT_TRUE(press_and_wait());  // no timer yet
  EXPECT_EQ(timer::get_activity_data(*timer_state).key_presses, 0u);

  timer::start_timer(timer_state, pool, app.handle(), &common::utc_now);
  ASSERT_TRUE(press_and_wait());
  timer::pause_timer(*timer_state, app.handle());
  ASSERT_TRUE(press_and_wait());
  ASSERT_TRUE(wait_until([&] { return app.events().size() == 2; }));
  timer::resume_timer(*timer_state, app.handle());
  ASSERT_TRUE(press_and_wait());
  EXPECT_EQ(timer::get_activity_data(*timer_state).key_presses, 2u);  // one before the pause, one after
  timer::stop_timer(*timer_state, pool, app.handle(), &common::utc_now);
  ASSERT_TRUE(press_and_wait());
  EXPECT_EQ(timer::get_activity_data(*timer_state).key_presses, 2u);
  timer_state->session.lock()->commands.reset();
  EXPECT_TRUE(app.handle()->tasks().wait_idle(10s));
}

// Without a display or without the RECORD extension the monitor logs why and ends; nothing
// is counted and the caller goes on.
TEST(ActivityMonitorFailure, EndsWithAnErrorRecordAndCountsNothing) {
  XvfbServer no_record({"-extension", "RECORD"});
  struct Case {
    std::string display;
    std::string error_part;
  };
  for (const auto& c : {Case{"", "DISPLAY is not set"}, Case{":4711", "cannot open X display \":4711\""},
                        Case{no_record.display(), "has no RECORD extension"}}) {
    SCOPED_TRACE(c.display);
    LogRecorder logs;
    auto timer_state = std::make_shared<timer::TimerState>();
    timer_state->activity_enabled = true;
    platform::x11::ListenerControl control;
    platform::x11::run_activity_monitor_on(c.display, timer_state, &control);  // returns at once
    EXPECT_TRUE(control.wait_finished(0ms));
    EXPECT_FALSE(control.wait_ready(0ms));
    EXPECT_TRUE(logs.has("Activity monitor started"));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[tarnu_desktop::activity_monitor][ERROR] Activity monitor listener error: "),
              std::string::npos);
    EXPECT_NE(lines[1].find(c.error_part), std::string::npos) << lines[1];
    const auto& counters = timer_state->activity;
    EXPECT_EQ(counters.key_presses + counters.mouse_clicks + counters.mouse_scrolls, 0u);
  }
}

// The program's monitor takes its display from DISPLAY.
TEST(ActivityMonitorThread, TakesTheDisplayFromTheEnvironment) {
  XvfbServer no_record({"-extension", "RECORD"});
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  for (const char* display : {no_record.display().c_str(), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(display ? display : "unset");
    LogRecorder logs;
    if (display) ::setenv("DISPLAY", display, 1);
    else ::unsetenv("DISPLAY");
    auto timer_state = std::make_shared<timer::TimerState>();
    timer_state->activity_enabled = true;
    std::thread(platform::x11::run_activity_monitor, timer_state).join();
    std::string expected = display ? "the X server of display \"" + no_record.display() + "\" has no RECORD extension"
                                   : "no X display: DISPLAY is not set";
    EXPECT_TRUE(logs.has("Activity monitor listener error: " + expected));
  }
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tarnu::testing
