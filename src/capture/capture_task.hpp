#pragma once
// The background task behind one accepted capture start: random waits between the interval
// bounds, a credential check before every cycle, back-off after failures, and the status,
// heartbeat and error events the user interface follows. It ends when told to stop, when a
// later start or stop has superseded it, when its folder cannot be created, or after the
// fifth check in a row without a stored token.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "capture/capture_state.hpp"
#include "common/channel.hpp"
#include "common/fair_mutex.hpp"
#include "core/app_handle.hpp"
#include "core/db_pool.hpp"
#include "core/token_crypto.hpp"
#include "timer/timer_state.hpp"

namespace tarnu::capture {

class ScreenSource;

inline constexpr std::uint64_t kCaptureIdlePollMs = 500;
inline constexpr std::uint64_t kAuthRetryDelaySecs = 30;
inline constexpr std::uint32_t kMaxAuthAttempts = 5;
inline constexpr std::uint64_t kStoreRetryBaseSecs = 30;
inline constexpr std::uint64_t kStoreRetryMaxSecs = 300;

struct CaptureTaskInputs {
  std::shared_ptr<core::AppHandle> app;
  std::filesystem::path screenshots_dir;
  std::optional<std::string> timer_id;
  std::optional<std::string> user_id;  // who the rows belong to; none: claimed later
  std::uint64_t min_interval_secs = 15;
  std::uint64_t max_interval_secs = 15;
  bool use_jpeg = true;
  common::Receiver<CaptureCommand> commands;
  std::shared_ptr<CaptureControl> capture_state;
  std::shared_ptr<timer::ActivityCounters> activity_counters;
  std::shared_ptr<core::db::Pool> db;
  std::uint64_t generation = 0;
};

// The task's end of its command channel together with the commands it has taken out and not
// yet acted on. Its waits take in whatever arrives, so that a pause can never sit in a full
// channel holding up the stop behind it, and they end early on anything the task must act on.
class CommandInbox {
 public:
  explicit CommandInbox(common::Receiver<CaptureCommand>& channel) : channel_(channel) {}

  // The next command to act on: a queued Stop before everything queued ahead of it (those
  // can no longer matter), else the oldest; Closed once the channel has closed and all is
  // taken; Empty when nothing is queued.
  std::pair<common::RecvStatus, std::optional<CaptureCommand>> take();

  // What ends a wait early besides a closed channel (every start or stop that supersedes a
  // task closes its channel): a Pause or Stop, or, for the idle poll, any command.
  enum class Wake { PauseOrStop, Anything };

  // Sleeps until the deadline while taking in what arrives; true when it ended early.
  bool wait_until(std::chrono::steady_clock::time_point deadline, Wake wake);

 private:
  bool woken(Wake wake) const;

  common::Receiver<CaptureCommand>& channel_;
  std::deque<CaptureCommand> queued_;
  bool closed_ = false;
};

using TokenReadResult = std::variant<std::monostate, std::string, core::TokenReadError>;
// One capture cycle with its persistence: nullopt when it saved something, else the error text.
using CycleRunner = std::function<std::optional<std::string>()>;
// Opens the screen a task captures (throws when it cannot): the program hands in the X11 one,
// so capture itself never depends on a display server.
using ScreenOpener = std::function<std::unique_ptr<ScreenSource>()>;

// Everything the task waits on or draws from, so that tests can drive it step by step.
struct CaptureTaskDeps {
  // The waits between cycles and retries, and the idle poll while paused; the real ones end
  // early when the inbox's wait does.
  std::function<void(std::uint64_t seconds, CommandInbox&)> sleep_secs;
  std::function<void(std::uint64_t millis, CommandInbox&)> sleep_ms;
  // A number drawn uniformly from [lo, hi].
  std::function<std::uint64_t(std::uint64_t lo, std::uint64_t hi)> random_between;
  std::function<TokenReadResult(core::AppHandle&)> read_token;
  // Makes the cycle runner of one task (called once, on the task's thread).
  std::function<CycleRunner(const CaptureTaskInputs&)> make_cycle;

  // Real sleeps cut short by commands, a per-thread generator seeded by the system, the
  // stored token, and cycles over the screen `open_screen` gives (none: every cycle fails).
  static CaptureTaskDeps system(ScreenOpener open_screen = {});
};

// Sleeps `seconds` without overflowing, however large (the far future is simply never
// reached), unless the inbox's wait ends it early.
void wait_whole_seconds(std::uint64_t seconds, CommandInbox& inbox);

// 30 s doubled per attempt after the first, at most four doublings, at most 300 s.
std::uint64_t store_retry_delay_secs(std::uint32_t store_attempts);

// Creates the folder with its missing parents (new ones 0700) and makes the folder itself
// 0700. Throws std::runtime_error with the OS text.
void ensure_private_dir(const std::filesystem::path& dir);

// Runs the task to its end on the calling thread.
void run_screenshot_capture_task(CaptureTaskInputs inputs, const CaptureTaskDeps& deps);

}  // namespace tarnu::capture
