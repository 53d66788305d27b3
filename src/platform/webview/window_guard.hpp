#pragma once
// The three window handlers installed in the host: centring at set-up, the close guard while
// a timer session runs, and the hand-over from a second start.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"

namespace tarnu::platform {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kAttemptCloseEvent = "attempt_close_while_running";

// A monitor as the windowing layer lists it for the start-up log: model name when known, size.
struct MonitorSize {
  std::optional<std::string> name;
  int width = 0;  // physical pixels
  int height = 0;
};

// What the handlers need of the windowing layer. Operations throw std::runtime_error on failure.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<MonitorSize> available_monitors() const = 0;
  virtual void center(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
};

// The set-up hook: nothing on success, "Failed to get main window" when there is no window `main`.
std::optional<std::string> center_main_window(WindowOps& windows);

// Called on a close request of `label`; true when the close is refused (`timer_running`: a timer
// session is running or paused): then "attempt_close_while_running" is emitted and the window
// focused.
bool guard_close_while_running(WindowOps& windows, const std::string& label, const std::atomic<bool>& timer_running,
                               core::AppHandle& app);

// A second start handed over its arguments and working directory (both ignored).
void on_second_instance(WindowOps& windows, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace tarnu::platform
