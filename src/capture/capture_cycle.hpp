#pragma once
// One capture cycle: every monitor photographed at one moment, one image file per monitor,
// then one `screenshots` row per file carrying the open windows' titles, the activity counts
// gathered since the last saved cycle on one of the rows, and a `screenshot_captured` event
// per saved capture.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "capture/screen_source.hpp"
#include "common/time_text.hpp"
#include "core/app_handle.hpp"
#include "core/db_pool.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::capture {

inline constexpr std::size_t kMonitorNameMaxChars = 128;

struct CapturedScreenshot {
  std::filesystem::path file_path;
  std::vector<std::string> open_windows;
  std::optional<std::string> monitor_name;
  std::string local_id;
  std::string capture_group_id;
  std::uint64_t key_presses = 0;
  std::uint64_t mouse_clicks = 0;
  std::uint64_t mouse_scrolls = 0;
  common::UtcTime capture_time{};
  std::int32_t monitor_count = 0;
  std::int32_t monitor_index = 0;
};

// A cycle that saved nothing; what() is the text the task reports.
class CaptureCycleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Captures, encodes and writes every monitor in list order, one picture in memory at a time.
// Never returns an empty list: throws CaptureCycleError instead.
std::vector<CapturedScreenshot> capture_all_monitors(ScreenSource& source, const std::filesystem::path& screenshots_dir,
                                                     bool use_jpeg);

// Stores the rows, hands the activity counts to one of them and announces each capture.
// Each image is moved to its own name once its row is stored. A row that cannot be written
// is logged, its image file is deleted (nothing would ever upload or clean it) and the counts
// it carried go back to the counters. Throws CaptureCycleError when not one row was stored:
// such a cycle has failed.
// `user_id` is stored with every row: the user the capture was started for.
void persist_capture_group(std::vector<CapturedScreenshot> captures, const std::optional<std::string>& timer_id,
                           timer::ActivityCounters& counters, core::db::Pool& db, core::AppHandle& app,
                           const std::optional<std::string>& user_id = std::nullopt);

// An image is written under a temporary name beside its own one and renamed once its row is
// stored: a file under a screenshot's name is always whole and always has its row, whenever
// the process is killed. Start-up finishes or removes what a killed run left under the
// temporary name.
std::filesystem::path unfinished_image_path(const std::filesystem::path& image_path);
// The screenshot file name an unfinished image was to take, or nullopt when `name` is not
// the name of an unfinished image.
std::optional<std::string> finished_image_name(std::string_view name);

// Writes `bytes` to `path` as a file only the owner can read (0600), replacing its content.
// Throws std::runtime_error; a partly written file is removed.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tarnu::capture
