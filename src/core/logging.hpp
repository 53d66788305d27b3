#pragma once
// The process-wide logger. Until install() runs, the level is "off" and every record is
// dropped (not buffered), so start-up records made before the host is built reach no
// output. Afterwards records at info and above pass, except the noisy library targets.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/time_text.hpp"

namespace tarnu::core::log {

enum class Level : int { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

inline constexpr std::string_view kMain = "tarnu_desktop";
inline constexpr std::string_view kTelemetry = "tarnu_desktop::telemetry";
inline constexpr std::string_view kNotification = "tarnu_desktop::notification_window";
inline constexpr std::string_view kActivity = "tarnu_desktop::activity_monitor";
inline constexpr std::string_view kCapture = "tarnu_desktop::screenshot_capture";
inline constexpr std::string_view kTokenCrypto = "tarnu_desktop::token_crypto";
// Targets under which the HTTP stack and the tracing facility log; only warnings and
// errors of theirs pass.
inline constexpr std::string_view kHttpPrefix = "libcurl";
inline constexpr std::string_view kTracingPrefix = "tracing";

inline constexpr std::size_t kLogFileLimit = 40000;
// The longest message a line carries: the rest is cut off (before the credential filter reads
// it, so a long message costs no more than a short one).
inline constexpr std::size_t kMaxMessageBytes = 8192;
// The longest line the file takes: a quarter of the file, so that no line empties it alone.
inline constexpr std::size_t kMaxFileLineBytes = kLogFileLimit / 4;
// Messages waiting for the log's own thread; more are counted and dropped.
inline constexpr std::size_t kMaxQueuedMessages = 1024;
// The event that mirrors each record to the page.
inline constexpr std::string_view kLogEvent = "log://log";

std::string_view level_name(Level level);
bool filter_noisy_log_targets(std::string_view target, Level level);
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC, for every output alike. The message
// passes the credential filter (core/secret_filter.hpp), and then target and message are
// escaped with escape_line_text: callers hand in their text as it is.
std::string format_line(common::UtcTime when, std::string_view target, Level level, std::string_view message);

class Sink {
 public:
  virtual ~Sink() = default;
  // `line` has no line end. Throws std::runtime_error when the output cannot be written.
  virtual void write(const std::string& line, Level level) = 0;
};

class StdoutSink final : public Sink {
 public:
  void write(const std::string& line, Level level) override;
};

// The log file, deleted and started afresh when a line would take it past the limit. A line
// longer than a quarter of the limit is cut to that first.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::filesystem::path path, std::size_t limit = kLogFileLimit);
  ~FileSink() override;
  void write(const std::string& line, Level level) override;

 private:
  void reopen_empty();
  std::filesystem::path path_;
  std::size_t limit_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  std::mutex m_;
};

// Hands each line to a callback (the page's console event, or a recorder in tests).
class CallbackSink final : public Sink {
 public:
  using Callback = std::function<void(const std::string& line, Level level)>;
  explicit CallbackSink(Callback cb) : cb_(std::move(cb)) {}
  void write(const std::string& line, Level level) override { cb_(line, level); }

 private:
  Callback cb_;
};

using Clock = std::function<common::UtcTime()>;

// Installs the logger with its outputs in order; `clock` is for tests.
void install(std::vector<std::shared_ptr<Sink>> sinks, Clock clock = {});
// Creates the log folder and the three outputs, then installs them. Throws when the folder
// cannot be created.
void install_default(const std::filesystem::path& log_dir, CallbackSink::Callback to_ui);
// Back to "off". Only tests call it; it is in every build since they link this library as it is.
void uninstall();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);
// As write, on the log's own thread: the caller (the page's log command, on the main thread)
// does not wait for the filter. Lines written this way keep their order among themselves. When
// kMaxQueuedMessages are waiting, the message is dropped, and the next line written says how
// many were.
void write_detached(Level level, std::string target, std::string message);
// Waits until every detached message so far is written; false on time-out.
bool flush_detached(std::chrono::milliseconds timeout);

// `message` cut to at most `max` bytes, note included: at a character boundary, without the word the cut
// fell into (no part of a token is left that the filter could no longer tell), and with a note
// of how many bytes were left out. A shorter message comes back as it is.
std::string cut_message(std::string_view message, std::size_t max = kMaxMessageBytes);

// A text made safe to write as part of one log line (format_line does it): line breaks,
// tabs and other control characters (C0, DEL, C1, U+2028, U+2029) become visible escapes
// ("\n", "\r", "\t", "\x1b", "\u2028") and a backslash is doubled, so that no text can
// end its line and forge the lines after it. A byte that is no part of well-formed UTF-8 (a
// stray byte, an overlong form) is escaped alone ("\xc0"). Everything else is kept byte for
// byte.
std::string escape_line_text(std::string_view text);

}  // namespace tarnu::core::log

#define TLOG_AT(level, target, ...)                                                                             \
  do {                                                                                                          \
    if (::tarnu::core::log::enabled(level)) ::tarnu::core::log::write(level, target, fmt::format(__VA_ARGS__)); \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::tarnu::core::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tarnu::core::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tarnu::core::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tarnu::core::log::Level::Debug, target, __VA_ARGS__)
