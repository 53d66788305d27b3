#pragma once
// The five capture control commands and what they decide before a task starts: the
// screenshots folder, the interval bounds and the encoding.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "capture/capture_state.hpp"
#include "capture/capture_task.hpp"
#include "core/app_handle.hpp"
#include "core/dispatch.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::capture {

inline constexpr std::uint64_t kDefaultCaptureIntervalSecs = 15;
inline constexpr std::size_t kCaptureCommandCapacity = 10;

struct CaptureIntervals {
  std::uint64_t min_secs;
  std::uint64_t max_secs;
};

// An unsigned decimal: an optional single "+", then ASCII digits only, no overflow; anything
// else (unset included) gives the default of 15 seconds.
std::uint64_t parse_interval_value(const char* value);
// parse_interval_value of the setting `name` (core::run_setting: the environment, else the .env
// file).
std::uint64_t interval_from_env(const char* name);
// False only when the setting USE_WEBP_SCREENSHOTS is exactly "false" (PNG); otherwise JPEG.
bool use_jpeg_from_env();

// Call arguments replace the environment's bounds; each bound is raised to at least `floor_secs`
// (15, lower only in test builds) and a minimum above the maximum is swapped with it.
CaptureIntervals normalize_capture_intervals(std::optional<std::uint64_t> requested_min,
                                             std::optional<std::uint64_t> requested_max, std::uint64_t env_min,
                                             std::uint64_t env_max,
                                             std::uint64_t floor_secs = kDefaultCaptureIntervalSecs);

// <application data>/screenshots, or the relative "screenshots" when the application data
// folder is unknown.
std::filesystem::path resolve_screenshots_dir(const core::AppHandle& app);

// What the capture commands work on: the capture's state, the timer's state (whose input counts
// each saved cycle takes), and the task's sleeps, random source, token reader and cycle.
struct CaptureParts {
  std::shared_ptr<CaptureControl> control;
  std::shared_ptr<timer::TimerState> timer;
  std::shared_ptr<const CaptureTaskDeps> deps;
};

// start_screenshot_capture, stop_screenshot_capture, pause_screenshot_capture,
// resume_screenshot_capture and get_screenshot_status, capturing the screen `open_screen` opens;
// `interval_floor_secs` is the shortest wait between cycles (tests only go below 15 s).
void register_capture_commands(core::CommandTable& table, std::shared_ptr<CaptureControl> control,
                               std::shared_ptr<timer::TimerState> timer, ScreenOpener open_screen,
                               std::uint64_t interval_floor_secs = kDefaultCaptureIntervalSecs);
// The same with the task's dependencies given.
void register_capture_commands(core::CommandTable& table, CaptureParts parts,
                               std::uint64_t interval_floor_secs = kDefaultCaptureIntervalSecs);

}  // namespace tarnu::capture
