#pragma once
// The desktop host: the window "main" with its web view on GTK 3 + WebKitGTK, the app://
// scheme serving the embedded assets, the bridge between page and commands, and the main loop.
// Replies and events reach the page through the application's one FIFO main queue.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/dispatch.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/webview/app_context.hpp"
#include "platform/webview/router.hpp"
#include "platform/webview/window_guard.hpp"

namespace tarnu::platform {

struct HostOptions {
  // Test builds only: let WebKitWebDriver drive the main view.
  bool automation = false;
  // Test builds only: report first paint and the bridge figure on standard output.
  bool bench = false;
  // The executable an update replaces, as found at start.
  std::filesystem::path program;
  // How the notification plugin shows a notice: the program's desktop notifications.
  notification_plugin::ShowNotice show_notification;
  // Set while a timer session runs: a close of the window is then refused (none: never).
  std::shared_ptr<const std::atomic<bool>> timer_running;
};

class WebviewHost final : public WindowOps {
 public:
  // Initialises GTK; throws std::runtime_error when there is no display.
  WebviewHost(const AppContext& context, std::shared_ptr<core::AppHandle> app, core::AppState state,
              std::shared_ptr<const core::CommandTable> commands, HostOptions options);
  ~WebviewHost() override;
  WebviewHost(const WebviewHost&) = delete;
  WebviewHost& operator=(const WebviewHost&) = delete;

  // Creates the window from the configuration, runs the set-up hook (throws its error text),
  // loads the page and runs the loop until an exit is requested or the window closes.
  // Returns the exit code.
  int run();
  // After run(): the page asked for the program to be started again.
  bool restart_requested() const;

  // WindowOps
  bool has_window(const std::string& label) const override;
  std::vector<MonitorSize> available_monitors() const override;
  void center(const std::string& label) override;
  void focus(const std::string& label) override;

  struct Impl;

 private:
  // Shared only so that callbacks can hold weak handles to it; this object is its one owner.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnu::platform
