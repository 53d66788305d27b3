#pragma once
// The pieces of a capture cycle, each a function of its own so that the cycle reads as their
// sequence and a test can reach each one: what capture_all_monitors makes of the window list,
// a monitor's name and the moment, and the steps of persist_capture_group (the activity counts
// handed to one capture, the rows stored, then each capture either discarded or finished and
// announced).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_cycle.hpp"
#include "capture/screen_source.hpp"
#include "common/time_text.hpp"
#include "core/app_handle.hpp"
#include "core/db_pool.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::capture::cycle_steps {

// Titles of the windows that are neither minimized nor untitled, in list order, untrimmed.
std::vector<std::string> collect_open_window_titles(const std::vector<WindowInfo>& windows);

// Trimmed of Unicode white space and cut to 128 characters; nullopt when nothing is left.
std::optional<std::string> normalize_monitor_name(std::string_view raw);

// "%Y%m%d_%H%M%S" of the UTC time.
std::string file_stamp(common::UtcTime t);

// The compact JSON array text of the titles ("[]" when they cannot be written as JSON).
std::string open_windows_json(const std::vector<std::string>& titles);

}  // namespace tarnu::capture::cycle_steps

namespace tarnu::capture::persist_steps {

// Takes the activity counts gathered since the last saved cycle, one exchange per counter (an
// input event counted meanwhile lands in this cycle or the next, never in both), and hands
// them to the capture of monitor 0, or to the first capture when monitor 0 was not captured.
// Every capture's monitor count becomes the number captured. Returns the index of the
// capture that holds the counts; with no capture the counters are left as they are.
std::size_t hand_out_activity(std::vector<CapturedScreenshot>& captures, timer::ActivityCounters& counters);

// Which rows were stored and, for each that was not, why.
struct StoredRows {
  std::vector<bool> stored;
  std::vector<std::string> errors;
};
// Stores one row per capture in one transaction, under the timer's row (made when missing).
// A row that fails costs only itself, whatever its error undoes (see the definition).
StoredRows store_rows(const std::vector<CapturedScreenshot>& captures, const std::optional<std::string>& timer_id,
                      core::db::Pool& db, const std::optional<std::string>& user_id);

// A capture whose row was not stored: logged, its image file deleted (nothing would ever
// upload or clean it), and the counts given back for the next cycle when it held them.
void discard_capture(const CapturedScreenshot& capture, bool held_counts, const std::string& error,
                     timer::ActivityCounters& counters);

// A capture whose row is stored: its image takes its own name, and the page hears of it.
void finish_capture(const CapturedScreenshot& capture, core::AppHandle& app);

}  // namespace tarnu::capture::persist_steps
