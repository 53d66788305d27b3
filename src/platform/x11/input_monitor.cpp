#include "platform/x11/input_monitor.hpp"

#include <cerrno>
#include <cstdlib>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <fmt/format.h>

#include "platform/x11/display_loss.hpp"

// The core protocol's event codes, kept before their macros are dropped: the macros share
// their names with the InputKind values.
namespace {
constexpr int kXKeyPress = KeyPress;
constexpr int kXKeyRelease = KeyRelease;
constexpr int kXButtonPress = ButtonPress;
constexpr int kXButtonRelease = ButtonRelease;
constexpr int kXMotionNotify = MotionNotify;
}  // namespace
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease
#undef MotionNotify

namespace tarnu::platform::x11 {

ListenerControl::ListenerControl() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ListenerControl::~ListenerControl() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ListenerControl::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool ListenerControl::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, timeout, [&] { return ready_ || finished_; });
  return ready_ && !finished_;
}

bool ListenerControl::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, timeout, [&] { return finished_; });
}

void ListenerControl::set_ready() {
  {
    std::lock_guard lk(m_);
    ready_ = true;
  }
  cv_.notify_all();
}

void ListenerControl::set_finished() {
  {
    std::lock_guard lk(m_);
    finished_ = true;
  }
  cv_.notify_all();
}

namespace {

struct RecordClosure {
  const timer::InputCallback* callback;
  ListenerControl* control;
};

// Core protocol buttons 4 and 5 are the vertical wheel, 6 and 7 the horizontal one; each
// notch (or smaller step) arrives as one press and one release.
bool is_wheel_button(unsigned char button) { return button >= 4 && button <= 7; }

void on_record(XPointer closure, XRecordInterceptData* data) {
  auto* c = reinterpret_cast<RecordClosure*>(closure);
  if (data->category == XRecordStartOfData) {
    if (c->control) c->control->set_ready();
  } else if (data->category == XRecordFromServer && data->data != nullptr && data->data_len > 0) {
    // Only the event type and, for buttons, the button number are read; the key code and
    // every other field of the event are left alone.
    const unsigned char* ev = data->data;
    switch (ev[0] & 0x7f) {
      case kXKeyPress: (*c->callback)(timer::InputKind::KeyPress); break;
      case kXKeyRelease: (*c->callback)(timer::InputKind::KeyRelease); break;
      case kXButtonPress:
        (*c->callback)(is_wheel_button(ev[1]) ? timer::InputKind::Wheel : timer::InputKind::ButtonPress);
        break;
      case kXButtonRelease: (*c->callback)(timer::InputKind::ButtonRelease); break;
      case kXMotionNotify: (*c->callback)(timer::InputKind::Motion); break;
      default: break;
    }
  }
  XRecordFreeData(data);
}

// Both are connections of our own: when the server goes away their calls fail and the
// listener ends with an error, while the window's connection decides how the program ends.
struct Connections {
  Display* control = nullptr;
  Display* data = nullptr;
  XRecordContext context = 0;

  ~Connections() {
    if (control && context) {
      XRecordDisableContext(control, context);
      XRecordFreeContext(control, context);
      XSync(control, False);
    }
    if (data) x11::close_own_display(data);
    if (control) x11::close_own_display(control);
  }
};

}  // namespace

std::optional<std::string> listen_input(const std::string& display, const timer::InputCallback& callback,
                                        ListenerControl* control) {
  struct Finish {
    ListenerControl* c;
    ~Finish() {
      if (c) c->set_finished();
    }
  } finish{control};

  if (display.empty()) return std::string("no X display: DISPLAY is not set");
  Connections x;
  x.control = x11::open_own_display(display.c_str());
  if (!x.control) return fmt::format("cannot open X display \"{}\"", display);
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(x.control, &major, &minor))
    return fmt::format("the X server of display \"{}\" has no RECORD extension", display);
  // RECORD delivers intercepted data on a connection of its own.
  x.data = x11::open_own_display(display.c_str());
  if (!x.data) return fmt::format("cannot open a second connection to X display \"{}\"", display);

  XRecordRange* range = XRecordAllocRange();
  if (!range) return std::string("cannot allocate a RECORD range");
  // Key and button presses and releases only: motion would wake this thread for every
  // pointer movement and is never counted.
  range->device_events.first = kXKeyPress;
  range->device_events.last = kXButtonRelease;
  XRecordClientSpec clients = XRecordAllClients;
  x.context = XRecordCreateContext(x.control, 0, &clients, 1, &range, 1);
  XFree(range);
  if (!x.context) return std::string("cannot create a RECORD context");
  XSync(x.control, False);

  RecordClosure closure{&callback, control};
  if (!XRecordEnableContextAsync(x.data, x.context, &on_record, reinterpret_cast<XPointer>(&closure)))
    return std::string("cannot enable the RECORD context");
  XFlush(x.data);

  pollfd fds[2] = {{ConnectionNumber(x.data), POLLIN, 0}, {control ? control->wake_fd() : -1, POLLIN, 0}};
  for (;;) {
    // Handles whatever the server has sent, including data Xlib has already buffered.
    XRecordProcessReplies(x.data);
    if (x11::display_lost(x.data) || x11::display_lost(x.control))
      return fmt::format("lost the connection to X display \"{}\"", display);
    // Sleeps until the server sends something or a stop is asked for: no periodic wake-up.
    int n = ::poll(fds, control ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) return fmt::format("waiting for X input failed: errno {}", errno);
    if (control && (fds[1].revents & POLLIN)) return std::nullopt;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
      return fmt::format("lost the connection to X display \"{}\"", display);
  }
}

void run_activity_monitor_on(const std::string& display, std::shared_ptr<timer::TimerState> timer,
                             ListenerControl* control) {
  timer::monitor_activity(
      [&](const timer::InputCallback& callback) { return listen_input(display, callback, control); }, std::move(timer));
}

void run_activity_monitor(std::shared_ptr<timer::TimerState> timer) {
  const char* display = std::getenv("DISPLAY");
  run_activity_monitor_on(display ? display : "", std::move(timer));
}

}  // namespace tarnu::platform::x11
