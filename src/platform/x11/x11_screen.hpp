#pragma once
// The X11 screen: monitors from RandR (1.5 monitors with their names; outputs and CRTCs on
// older servers; the whole root window without RandR), pixels through MIT-SHM with one
// shared-memory segment reused across grabs (XGetImage when SHM is not available), and
// top-level window titles from the EWMH client list (XQueryTree without a window manager).
#include <memory>
#include <string>

#include "capture/screen_source.hpp"

namespace tarnu::platform::x11 {

class X11Screen final : public capture::ScreenSource {
 public:
  // Opens a connection of its own to `display_name` (empty: $DISPLAY). Throws
  // std::runtime_error when the display cannot be opened. `use_shm` false always reads
  // with XGetImage (for servers where shared memory misbehaves, and for tests).
  explicit X11Screen(const std::string& display_name = {}, bool use_shm = true);
  ~X11Screen() override;
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  std::vector<capture::MonitorInfo> list_monitors() override;
  void capture(const capture::MonitorInfo& monitor, capture::RgbaImage& out) override;
  std::vector<capture::WindowInfo> list_windows() override;
  std::unique_ptr<capture::WindowListing> start_listing_windows() override;

  // True while grabs go through shared memory.
  bool using_shm() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The screen of $DISPLAY, for the capture task (throws as the constructor does).
std::unique_ptr<capture::ScreenSource> open_x11_screen();

}  // namespace tarnu::platform::x11
