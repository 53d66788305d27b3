#pragma once
// The window and web view commands of the grant that do something beyond reading a state:
//   window|cursor_position -> {x, y}      (the pointer on the screen, physical pixels)
//   window|monitor_from_point {x, y} -> the monitor holding that physical point, or null
//   window|internal_toggle_maximize {label?} -> null  (maximises or restores a resizable
//     window; a window of fixed size, as the main window is, stays as it is)
//   webview|internal_toggle_devtools -> null  (opens or closes the web inspector where the
//     window's configuration enables it; refused otherwise)
// They run on the main loop, which owns the window.
#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/dispatch.hpp"

namespace tarnu::platform {

struct WindowAccess {
  // The window a call names (its `label`, the main window by default); throws CommandError.
  std::function<GtkWidget*(const core::Args&)> window;
  // The main web view, nullptr once it is gone.
  std::function<WebKitWebView*()> view;
  // A monitor as the page's window queries describe it.
  std::function<nlohmann::json(GdkMonitor*)> monitor;
  // The configuration lets the web view's developer tools open.
  bool devtools = false;
};

void register_window_extras(core::CommandTable& table, WindowAccess access);

}  // namespace tarnu::platform
