#include "platform/x11/display_loss.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include <unistd.h>
#include <X11/Xlib.h>

namespace tarnu::platform::x11 {

namespace {

std::mutex g_mutex;
// Taken by each opening of a connection of ours, and by the toolkit while it opens its display.
std::mutex g_opening_turn;
// The program's own connections, with whether their server has gone away. Each opening has
// its own number: an address freed by a closing may come back from the next opening.
struct OwnDisplay {
  bool lost = false;
  std::uint64_t opening = 0;
};
std::map<Display*, OwnDisplay>& own_displays() {
  static std::map<Display*, OwnDisplay> displays;
  return displays;
}
std::uint64_t g_openings = 0;
DisplayLostFn& lost_handler() {
  static DisplayLostFn fn;
  return fn;
}
std::once_flag g_lost_once;

// Returning from here lets Xlib go on: every later call on that connection fails.
void return_to_caller(Display*, void*) {}

int on_io_error(Display* dpy) {
  const int err = errno;
  {
    std::lock_guard lock(g_mutex);
    auto it = own_displays().find(dpy);
    if (it != own_displays().end()) {
      it->second.lost = true;
      return 0;
    }
  }
  const std::string name = dpy ? DisplayString(dpy) : "";
  const std::string reason = err == EPIPE || err == 0 ? "the server closed the connection" : std::strerror(err);
  DisplayLostFn fn;
  {
    std::lock_guard lock(g_mutex);
    fn = lost_handler();
  }
  // One ending for the process; a second thread meeting the loss waits for it to finish.
  std::call_once(g_lost_once, [&] {
    if (fn) fn(name, reason);
    ::_exit(1);
  });
  for (;;) ::pause();
}

}  // namespace

void install_display_loss_handler(DisplayLostFn on_lost) {
  {
    std::lock_guard lock(g_mutex);
    lost_handler() = std::move(on_lost);
  }
  XSetIOErrorHandler(on_io_error);
}

std::unique_lock<std::mutex> toolkit_turn() { return std::unique_lock(g_opening_turn); }

Display* open_own_display(const char* name) {
  Display* dpy = nullptr;
  {
    std::lock_guard turn(g_opening_turn);
    dpy = XOpenDisplay(name);
  }
  if (!dpy) return nullptr;
  XSetIOErrorExitHandler(dpy, return_to_caller, nullptr);
  std::lock_guard lock(g_mutex);
  own_displays()[dpy] = OwnDisplay{false, ++g_openings};
  return dpy;
}

void close_own_display(Display* dpy) {
  if (!dpy) return;
  std::uint64_t opening = 0;
  {
    std::lock_guard lock(g_mutex);
    if (auto it = own_displays().find(dpy); it != own_displays().end()) opening = it->second.opening;
  }
  // Still ours while it closes: closing sends requests, and a server gone meanwhile is met
  // there first, which must not count as the loss of the toolkit's display.
  XCloseDisplay(dpy);
  std::lock_guard lock(g_mutex);
  if (auto it = own_displays().find(dpy); it != own_displays().end() && it->second.opening == opening)
    own_displays().erase(it);
}

bool display_lost(Display* dpy) {
  std::lock_guard lock(g_mutex);
  auto it = own_displays().find(dpy);
  return it != own_displays().end() && it->second.lost;
}

}  // namespace tarnu::platform::x11
