#pragma once
// The shared application state: ten reference-counted parts that commands receive whole
// and that tasks and threads receive one handle at a time.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.hpp"
#include "common/fair_mutex.hpp"
#include "common/time_text.hpp"
#include "core/db_pool.hpp"

namespace tarnu::core {

enum class TimerStatus { Stopped = 0, Running = 1, Paused = 2 };
enum class TimerCommand { Pause = 0, Resume = 1, Stop = 2 };
enum class CaptureStatus { Stopped = 0, Running = 1, Paused = 2 };
enum class CaptureCommand { Start = 0, Stop = 1, Pause = 2, Resume = 3 };

// "Stopped", "Running", "Paused": the texts both status kinds travel as.
std::string_view status_text(TimerStatus s);
std::string_view status_text(CaptureStatus s);

struct CaptureState {
  std::uint64_t generation = 0;
  CaptureStatus status = CaptureStatus::Stopped;
};

struct ActivityCounters {
  std::atomic<std::uint64_t> key_presses{0};
  std::atomic<std::uint64_t> mouse_clicks{0};
  std::atomic<std::uint64_t> mouse_scrolls{0};
};

struct AppState {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<common::Mutex<TimerStatus>> timer_status;
  std::shared_ptr<common::Mutex<std::optional<common::Sender<TimerCommand>>>> timer_command_tx;
  std::shared_ptr<common::Mutex<std::optional<std::string>>> current_session_id;
  std::shared_ptr<common::Mutex<std::optional<common::UtcTime>>> session_start;
  std::shared_ptr<ActivityCounters> activity_counters;
  std::shared_ptr<std::atomic<bool>> activity_enabled;
  std::shared_ptr<std::atomic<bool>> timer_running;
  std::shared_ptr<common::Mutex<CaptureState>> capture_state;
  std::shared_ptr<common::Mutex<std::optional<common::Sender<CaptureCommand>>>> capture_command_tx;

  // Every part at its start value, the pool being `db`.
  static AppState create(std::shared_ptr<db::Pool> db);
};

}  // namespace tarnu::core
