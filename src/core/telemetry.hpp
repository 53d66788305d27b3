#pragma once
// Error reporting as the rest of the program uses it: breadcrumbs, events and messages,
// the signed-in user attached to every event, the page's forwarded warnings and errors,
// and the crash report for a fatal error of any thread.
// The client behind it keeps the last 100 breadcrumbs and sends them with the next event.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secret_filter.hpp"
#include "core/sentry_client.hpp"

namespace tarnu::core {

class CommandTable;

// "<package>@<version>" ("tarnu-desktop@" and the project version of CMakeLists.txt, through
// build_config.hpp), computed once: the release every report is filed under.
const std::string& release_name();

enum class TelemetryLevel { Debug, Info, Warning, Error, Fatal };

// "debug", "info", "warning", "error", "fatal".
std::string_view telemetry_level_text(TelemetryLevel level);

struct Breadcrumb {
  std::string category;
  TelemetryLevel level;
  std::string message;
  nlohmann::json data;  // object, or null for none
  std::string timestamp;
};

void add_telemetry_breadcrumb(std::string_view category, TelemetryLevel level, std::string_view message,
                              nlohmann::json data = nullptr);
// "Command: <name> invoked", category "ui", level info.
void add_command_breadcrumb(std::string_view command);
void send_telemetry_event(TelemetryLevel level, std::string_view message,
                          const std::map<std::string, std::string>& tags, const nlohmann::json& extra);
void send_telemetry_message(TelemetryLevel level, std::string_view text);
// At most `limit` bytes cut on a UTF-8 boundary, then "…" when anything was cut.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// The breadcrumbs the next event would carry, oldest first (at most 100).
std::vector<Breadcrumb> current_breadcrumbs();

// ---- the user attached to events ----

struct TelemetryUser {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> organization_id;
};

void store_telemetry_user(std::optional<TelemetryUser> user);
std::optional<TelemetryUser> current_telemetry_user();
// The before-send hook: replaces the event's user with the stored one (none when none is
// stored). Never drops an event.
sentry::Event attach_telemetry_user(sentry::Event event);

// ---- events forwarded by the page ----

inline constexpr std::size_t MAX_EVENT_MESSAGE_BYTES = 2048;
inline constexpr std::size_t MAX_EVENT_TAGS = 20;
inline constexpr std::size_t MAX_TAG_TEXT_BYTES = 200;
inline constexpr std::int64_t DUPLICATE_WINDOW_SECS = 300;
inline constexpr std::size_t MAX_DUPLICATE_KEYS = 256;
// The most bytes a page's call of report_sentry_event_cmd or report_update_error may have: an
// error's stack and details take a few KiB.
inline constexpr std::size_t kMaxReportCallBytes = 256u << 10;

struct SentryEventPayload {
  std::string level;
  std::string message;
  std::optional<std::map<std::string, std::string>> tags;
  nlohmann::json extra;  // object, or null for none
  std::optional<std::string> dedupe_key;
};

// Lower-cased ASCII: debug, info, warn/warning, error, fatal; anything else is info.
TelemetryLevel map_webview_level(std::string_view level);
// The first MAX_EVENT_TAGS tags by key, keys and values cut to MAX_TAG_TEXT_BYTES.
std::map<std::string, std::string> limit_event_tags(const std::map<std::string, std::string>& tags);

// Stores the user the page signed in (set_sentry_user_cmd) and logs its id.
void set_telemetry_user(TelemetryUser user);
void clear_telemetry_user();
void report_webview_event(const SentryEventPayload& payload);
void report_update_error(std::string_view version, std::string_view error);

// ---- the client's life ----

struct ErrorReportingConfig {
  std::string dsn;  // empty: nothing is sent
  std::string release;
  std::string environment;
  std::chrono::milliseconds http_timeout{10000};  // per delivery attempt
};
// The build's DSN, the release name and "production".
ErrorReportingConfig default_error_reporting_config();

// The first thing the program does at start-up: creates the process-wide client with the
// before-send hook above, installs the crash handlers (an uncaught exception or std::terminate
// on any thread, and SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) which send a crash event and end
// the process with 101, and flushes queued events for at most 2 s when the process exits
// normally. Calling it again replaces the client.
void init_error_reporting(ErrorReportingConfig config = default_error_reporting_config());
// Waits until every queued event has been handed over, at most `timeout`. Returns false on
// time-out. Call before an exit that skips atexit handlers (exec for a relaunch, _exit).
bool flush_error_reporting(std::chrono::milliseconds timeout);

// Writes "fatal error: <message>" to standard error, sends a crash event carrying the message,
// flushes for at most 2 s and ends the process with exit code 101.
[[noreturn]] void fatal_error_exit(std::string_view message);

// ---- test hooks ----
// The reporting state is process-wide and private to telemetry.cpp: tests reach it only through
// these. They stay in every build, as the unit tests link this same library in builds made
// without TARNU_TEST_BUILD.

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Replaces the clock of the duplicate window; an empty function restores the steady clock.
void set_telemetry_clock(MonotonicClock clock);
// The suppressed count stored for a duplicate key, nullopt when the key is not stored.
std::optional<std::uint32_t> suppressed_duplicate_count(const std::string& key);
std::size_t duplicate_key_count();
// Forgets user, duplicate keys, breadcrumbs and the secret source.
void reset_telemetry_state();

// set_sentry_user_cmd, clear_sentry_user_cmd, report_sentry_event_cmd, report_update_error,
// test_sentry_panic.
void register_telemetry_commands(CommandTable& table);

}  // namespace tarnu::core
