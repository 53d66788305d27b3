/*
 * Registers four window and web view commands on the command table, all sharing one WindowAccess
 * through a shared pointer that the handlers capture. Each handler reads its arguments, asks GDK
 * or WebKit for the current state, and either returns JSON or throws CommandError. Positions reach
 * the page in physical pixels: GDK's logical coordinates are multiplied by the scale factor of the
 * monitor involved.
 */
#include "platform/plugins/window_extras.hpp"

#include <fmt/format.h>

namespace tarnu::platform {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Accepts any JSON number, whole or fractional; anything else, such as the string "5", is refused
// with an invalid-type message naming the key and the command.
double coordinate_arg(const core::Args& a, const std::string& key) {
  const json v = a.any(key);
  if (!v.is_number())
    throw core::CommandError(core::invalid_args_text(
        key, a.command(), fmt::format("invalid type: {}, expected a number", core::describe_json_value(v))));
  return v.get<double>();
}

GdkDisplay* display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) throw core::CommandError("no display");
  return d;
}

}  // namespace

void register_window_extras(core::CommandTable& t, WindowAccess access) {
  // Shared so that every handler copy holds the same access without copying its std::function
  // members.
  auto acc = std::make_shared<const WindowAccess>(std::move(access));
  t.add("plugin:window|cursor_position", core::Mode::Sync,
        [](const core::Args&, core::CommandContext&) -> ordered_json {
          GdkDisplay* d = display();
          GdkSeat* seat = gdk_display_get_default_seat(d);
          GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
          if (!pointer) throw core::CommandError("the display has no pointer");
          int x = 0;
          int y = 0;
          gdk_device_get_position(pointer, nullptr, &x, &y);
          GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
          // For example, a pointer at logical (100, 50) on a monitor of scale 2 gives {x: 200, y:
          // 100}; with no monitor at that point, the scale is taken as 1.
          const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
          ordered_json out;
          out["x"] = x * scale;
          out["y"] = y * scale;
          return out;
        });
  t.add("plugin:window|monitor_from_point", core::Mode::Sync,
        [acc](const core::Args& a, core::CommandContext&) -> ordered_json {
          const double x = coordinate_arg(a, "x");
          const double y = coordinate_arg(a, "y");
          GdkDisplay* d = display();
          for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            if (!m) continue;
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            // Monitor geometry is logical, so its edges are scaled before being compared with the
            // physical point. Right and bottom edges are excluded: a monitor at x 0 with width
            // 1920 and scale 2 holds x from 0 up to, but not including, 3840.
            const double sf = gdk_monitor_get_scale_factor(m);
            if (x >= g.x * sf && x < (g.x + g.width) * sf && y >= g.y * sf && y < (g.y + g.height) * sf)
              return acc->monitor(m);
          }
          // A point outside every monitor yields null.
          return nullptr;
        });
  t.add("plugin:window|internal_toggle_maximize", core::Mode::Sync,
        [acc](const core::Args& a, core::CommandContext&) -> ordered_json {
          GtkWindow* w = GTK_WINDOW(acc->window(a));
          // What the title bar's double click does: nothing to a window of fixed size.
          if (!gtk_window_get_resizable(w)) return nullptr;
          if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
          else gtk_window_maximize(w);
          return nullptr;
        });
  t.add("plugin:webview|internal_toggle_devtools", core::Mode::Sync,
        [acc](const core::Args&, core::CommandContext&) -> ordered_json {
          if (!acc->devtools)
            throw core::CommandError(
                "plugin:webview|internal_toggle_devtools is refused: this build does not enable the developer tools");
          WebKitWebView* view = acc->view();
          if (!view) throw core::CommandError("webview not found");
          WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
          // The inspector's own view exists while it is open.
          if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
          else webkit_web_inspector_show(inspector);
          return nullptr;
        });
}

}  // namespace tarnu::platform
