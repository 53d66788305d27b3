#pragma once
// The input-activity thread's listener on X11: every key and button event of the display,
// taken through the RECORD extension and reported by kind only.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "timer/activity_monitor.hpp"

namespace tarnu::platform::x11 {

// Lets another thread see when a listener has begun recording and end it. The program's own
// listener runs for the life of the process; tests and the benchmark stop theirs.
class ListenerControl {
 public:
  ListenerControl();
  ~ListenerControl();
  ListenerControl(const ListenerControl&) = delete;
  ListenerControl& operator=(const ListenerControl&) = delete;

  // Asks the listener to end; it returns soon after. Safe from any thread, any number of times.
  void stop();
  // True once the listener receives input events (false on time-out or after it failed).
  bool wait_ready(std::chrono::milliseconds timeout);
  // True once the listener has returned.
  bool wait_finished(std::chrono::milliseconds timeout);

  // Used by the listener.
  int wake_fd() const { return wake_fd_; }
  void set_ready();
  void set_finished();

 private:
  int wake_fd_ = -1;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool finished_ = false;
};

// Records every key and button event of the X display `display` through the RECORD
// extension, on two connections of its own, and calls `callback` on this thread for each
// one. Pointer motion is not selected, so moving the mouse costs nothing here. Blocks until
// `control` asks it to end (returns nullopt) or listening cannot start: no display, no
// RECORD extension (returns the error text).
std::optional<std::string> listen_input(const std::string& display, const timer::InputCallback& callback,
                                        ListenerControl* control = nullptr);

// The monitor body on a given display; the program's thread uses $DISPLAY.
void run_activity_monitor_on(const std::string& display, std::shared_ptr<timer::TimerState> timer,
                             ListenerControl* control = nullptr);

// Runs for the life of the process on a thread of its own.
void run_activity_monitor(std::shared_ptr<timer::TimerState> timer);

}  // namespace tarnu::platform::x11
