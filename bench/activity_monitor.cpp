// CPU cost of the input monitor's thread under a private X server: idle, under a stream of
// key, click and wheel input, and under pointer motion alone. BENCH_QUICK=1 runs each phase
// for a second instead of five.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

#include "platform/x11/input_monitor.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace std::chrono;

namespace {

double thread_cpu_ms(clockid_t cid) {
  timespec ts{};
  clock_gettime(cid, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main() {
  const char* quick_env = std::getenv("BENCH_QUICK");
  const bool quick = quick_env && std::string(quick_env) == "1";
  const auto phase = quick ? seconds(1) : seconds(5);

  tarnu::testing::XvfbServer xvfb;
  auto timer_state = std::make_shared<tarnu::timer::TimerState>();
  timer_state->activity_enabled = true;
  tarnu::timer::ActivityCounters& counters = timer_state->activity;
  tarnu::platform::x11::ListenerControl control;
  std::thread listener([&] {
    tarnu::timer::InputCallback count = tarnu::timer::count_input_event(timer_state);
    if (auto err = tarnu::platform::x11::listen_input(xvfb.display(), count, &control))
      std::fprintf(stderr, "listener: %s\n", err->c_str());
  });
  if (!control.wait_ready(seconds(10))) {
    std::fprintf(stderr, "listener did not start\n");
    control.stop();
    listener.join();
    return 1;
  }
  clockid_t cid;
  pthread_getcpuclockid(listener.native_handle(), &cid);
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  KeyCode key = XKeysymToKeycode(dpy, XK_a);

  std::printf("activity monitor (X RECORD), %lld s per phase\n", static_cast<long long>(phase.count()));

  // Idle: the thread should sleep in poll() the whole time.
  double c0 = thread_cpu_ms(cid);
  std::this_thread::sleep_for(phase);
  double idle_ms = thread_cpu_ms(cid) - c0;
  std::printf("  idle:            %8.3f ms CPU (%.4f%% of one core)\n", idle_ms,
              idle_ms / duration_cast<milliseconds>(phase).count() * 100);

  // Counted input: key taps, clicks and wheel notches, paced at about 3000 presses a second.
  std::uint64_t injected = 0;
  c0 = thread_cpu_ms(cid);
  auto end = steady_clock::now() + phase;
  while (steady_clock::now() < end) {
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XTestFakeButtonEvent(dpy, 4, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 4, False, CurrentTime);
    injected += 3;
    XFlush(dpy);
    std::this_thread::sleep_for(microseconds(1000));
  }
  XSync(dpy, False);
  tarnu::testing::wait_until(
      [&] { return counters.key_presses + counters.mouse_clicks + counters.mouse_scrolls >= injected; });
  double input_ms = thread_cpu_ms(cid) - c0;
  std::uint64_t counted = counters.key_presses + counters.mouse_clicks + counters.mouse_scrolls;
  std::printf("  counted input:   %8.3f ms CPU for %llu presses (%llu counted), %.2f us per press+release\n", input_ms,
              static_cast<unsigned long long>(injected), static_cast<unsigned long long>(counted),
              injected ? input_ms * 1000 / injected : 0.0);

  // Pointer motion alone: not selected from the server, so it should cost nothing here.
  std::uint64_t moves = 0;
  c0 = thread_cpu_ms(cid);
  end = steady_clock::now() + phase;
  while (steady_clock::now() < end) {
    for (int i = 0; i < 10; ++i, ++moves)
      XTestFakeMotionEvent(dpy, 0, static_cast<int>(moves % 1000), 100, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(microseconds(1000));
  }
  XSync(dpy, False);
  double motion_ms = thread_cpu_ms(cid) - c0;
  std::printf("  pointer motion:  %8.3f ms CPU for %llu moves\n", motion_ms, static_cast<unsigned long long>(moves));

  XCloseDisplay(dpy);
  control.stop();
  listener.join();
  return counted >= injected ? 0 : 1;
}
