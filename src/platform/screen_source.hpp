#pragma once
// What the screenshot capture needs of the desktop: the monitors with their names, each
// monitor's picture, and the top-level windows with their titles. Methods throw
// std::runtime_error whose what() is the display text of the failure.
#include <cstdint>
#include <string>
#include <vector>

namespace tarnu::platform {

// 8-bit RGBA, rows top to bottom, no padding between rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

struct MonitorInfo {
  std::string name;  // as the platform reports it (may be empty or padded)
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowInfo {
  std::string title;  // valid UTF-8
  bool minimized = false;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // In the platform's order.
  virtual std::vector<MonitorInfo> list_monitors() = 0;
  // Fills `out` (reusing its buffer) with the whole monitor; alpha is 255.
  virtual void capture(const MonitorInfo& monitor, RgbaImage& out) = 0;
  virtual std::vector<WindowInfo> list_windows() = 0;
};

}  // namespace tarnu::platform
