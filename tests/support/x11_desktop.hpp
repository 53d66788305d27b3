#pragma once
// Arranges a desktop on a test X server: RandR monitors, plain coloured top-level windows
// with titles, and the EWMH client list a window manager would keep. Header-only so that
// tests and benchmarks can use it without another library.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace tarnu::testing {

struct MonitorSpec {
  std::string name;
  int x, y, width, height;
};

class X11Desktop {
 public:
  explicit X11Desktop(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) throw std::runtime_error("cannot open " + display);
    root_ = DefaultRootWindow(dpy_);
  }
  ~X11Desktop() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  Display* display() const { return dpy_; }

  // Replaces the server's monitors with these, in this order. The first takes the screen's
  // output, so the automatic monitor of that output goes away.
  void set_monitors(const std::vector<MonitorSpec>& monitors) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const auto& m = monitors[i];
      bool with_output = i == 0 && res && res->noutput > 0;
      XRRMonitorInfo* info = XRRAllocateMonitor(dpy_, with_output ? 1 : 0);
      info->name = XInternAtom(dpy_, m.name.c_str(), False);
      info->primary = i == 0;
      info->x = m.x;
      info->y = m.y;
      info->width = m.width;
      info->height = m.height;
      info->mwidth = m.width / 4;
      info->mheight = m.height / 4;
      if (with_output) info->outputs[0] = res->outputs[0];
      XRRSetMonitor(dpy_, root_, info);
      XFree(info);
    }
    if (res) XRRFreeScreenResources(res);
    XSync(dpy_, False);
  }

  // A mapped window filled with one colour. `utf8_title` goes to _NET_WM_NAME (raw bytes);
  // `latin1_title` to WM_NAME.
  Window open_window(int x, int y, int w, int h, std::uint32_t rgb, const std::string& utf8_title,
                     const std::string& latin1_title = {}, bool map = true) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = rgb;
    attrs.override_redirect = False;
    Window win = XCreateWindow(dpy_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWBackPixel, &attrs);
    if (!utf8_title.empty()) {
      XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(utf8_title.data()),
                      static_cast<int>(utf8_title.size()));
    }
    if (!latin1_title.empty()) XStoreName(dpy_, win, latin1_title.c_str());
    if (map) XMapRaised(dpy_, win);
    XSync(dpy_, False);
    windows_.push_back(win);
    return win;
  }

  // Paints a rectangle straight onto a window (or the root).
  void fill(Window win, int x, int y, int w, int h, std::uint32_t rgb) {
    GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  Window root() const { return root_; }

  // What a window manager publishes: the managed windows, and the hidden (minimized) state.
  void set_client_list(const std::vector<Window>& clients) {
    std::vector<long> ids(clients.begin(), clients.end());
    XChangeProperty(dpy_, root_, XInternAtom(dpy_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    XSync(dpy_, False);
  }
  void mark_hidden(Window win) {
    long state[] = {static_cast<long>(XInternAtom(dpy_, "_NET_WM_STATE_HIDDEN", False))};
    XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 1);
    XSync(dpy_, False);
  }

  // Lets the server finish painting the window backgrounds.
  void settle() {
    XSync(dpy_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  Display* dpy_;
  Window root_;
  std::vector<Window> windows_;
};

}  // namespace tarnu::testing
