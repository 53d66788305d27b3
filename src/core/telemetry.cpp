#include "core/telemetry.hpp"
#include "common/utf8_text.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <cxxabi.h>
#include <unistd.h>

#include <fmt/format.h>

#include "build_config.hpp"
#include "common/time_text.hpp"
#include "core/dispatch.hpp"
#include "core/logging.hpp"

namespace tarnu::core {

namespace {

constexpr std::size_t kMaxBreadcrumbs = 100;
constexpr auto kExitFlushBudget = std::chrono::milliseconds(2000);

// ---- process-wide state ----

std::mutex g_scope_mutex;
std::deque<Breadcrumb> g_breadcrumbs;

std::shared_mutex g_user_mutex;
std::optional<TelemetryUser> g_user;

struct DuplicateEntry {
  std::chrono::steady_clock::time_point last_sent;
  std::uint32_t suppressed = 0;
};
std::mutex g_dup_mutex;
std::map<std::string, DuplicateEntry> g_recent_webview_events;  // std::string orders by bytes
MonotonicClock g_clock;                                         // guarded by g_dup_mutex

// Clients are never freed: the crash path may still be using one that a later
// init_error_reporting replaced, and the sender thread must outlive static destruction.
std::atomic<sentry::Client*> g_client{nullptr};
// The replaced ones stay listed here, so that they are kept on purpose rather than lost: the
// list itself is never destroyed either, and a leak checker sees every client still reachable.
std::mutex g_retired_mutex;
std::vector<sentry::Client*>* g_retired_clients = new std::vector<sentry::Client*>();

sentry::Client* client() { return g_client.load(std::memory_order_acquire); }

sentry::Breadcrumb to_wire(const Breadcrumb& b) {
  return {b.category, std::string(telemetry_level_text(b.level)), b.message, b.data, b.timestamp};
}

nlohmann::json user_json(const std::optional<TelemetryUser>& user) {
  if (!user) return nullptr;
  nlohmann::json j = {{"id", user->id}};
  if (user->email) j["email"] = *user->email;
  if (user->username) j["username"] = *user->username;
  if (user->organization_id) j["organization_id"] = *user->organization_id;
  return j;
}

void capture(sentry::Event event) {
  sentry::Client* c = client();
  if (!c || !c->enabled()) return;
  refresh_known_secrets();
  {
    std::lock_guard lk(g_scope_mutex);
    event.breadcrumbs.reserve(g_breadcrumbs.size());
    for (const auto& b : g_breadcrumbs) event.breadcrumbs.push_back(to_wire(b));
  }
  c->capture(std::move(event));
}

// ---- crash handling ----

std::atomic<bool> g_crashing{false};

void on_watchdog(int) { ::_exit(101); }

// Sends the crash event (and what is queued) within the flush budget, then ends the process.
// Locks are only tried: the failing thread may be holding one of them.
[[noreturn]] void crash_exit(const std::string& type, const std::string& value) {
  if (g_crashing.exchange(true)) {
    // Another thread is already reporting; it ends the process.
    for (;;) ::pause();
  }
  // Whatever happens below, the process ends with 101 within a few seconds.
  std::signal(SIGALRM, on_watchdog);
  ::alarm(4);
  std::fprintf(stderr, "fatal error: %s\n", scrub_text(value).c_str());
  std::fflush(stderr);

  if (sentry::Client* c = client(); c && c->enabled()) {
    const auto deadline = std::chrono::steady_clock::now() + kExitFlushBudget;
    sentry::Event event;
    event.level = "fatal";
    event.exception = std::make_pair(type, value);
    {
      std::unique_lock lk(g_scope_mutex, std::try_to_lock);
      if (lk.owns_lock())
        for (const auto& b : g_breadcrumbs) event.breadcrumbs.push_back(to_wire(b));
    }
    {
      std::shared_lock lk(g_user_mutex, std::try_to_lock);
      if (lk.owns_lock()) event.user = user_json(g_user);
    }
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    c->send_now(std::move(event), left());
    c->flush(left());
  }
  ::_exit(101);
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out ? out : name;
  std::free(out);
  return s;
}

void on_terminate() {
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      value = ex.what();
    } catch (...) {
      value = "unknown exception";
    }
  }
  crash_exit(type, value);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const char* name = sig == SIGSEGV   ? "SIGSEGV"
                     : sig == SIGBUS  ? "SIGBUS"
                     : sig == SIGFPE  ? "SIGFPE"
                     : sig == SIGILL  ? "SIGILL"
                     : sig == SIGABRT ? "SIGABRT"
                                      : "signal";
  const char* what = strsignal(sig);
  crash_exit(name, fmt::format("{} ({})", what ? what : "fatal signal", name));
}

void install_crash_handlers() {
  std::set_terminate(on_terminate);
  // An alternate stack so that a stack overflow on this thread can still be reported.
  static std::vector<char> alt(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void flush_at_exit() {
  if (sentry::Client* c = client()) {
    c->flush(kExitFlushBudget);
    c->retire();
  }
}

[[noreturn]] void raise_unrecoverable(const std::string& text) {
  // Not to be caught by the dispatcher: terminate runs the crash handler with this exception.
  try {
    throw std::runtime_error(text);
  } catch (...) {
    std::terminate();
  }
}

std::chrono::steady_clock::time_point monotonic_now() { return g_clock ? g_clock() : std::chrono::steady_clock::now(); }

// Every forwarded event is logged; the log keeps a stack trace on its one line and filters the
// credentials it may quote.
void log_webview(TelemetryLevel level, const std::string& message) {
  switch (level) {
    case TelemetryLevel::Error:
    case TelemetryLevel::Fatal: TLOG_ERROR(log::kTelemetry, "[webview] {}", message); break;
    case TelemetryLevel::Warning: TLOG_WARN(log::kTelemetry, "[webview] {}", message); break;
    default: TLOG_INFO(log::kTelemetry, "[webview] {}", message); break;
  }
}

}  // namespace

std::string_view telemetry_level_text(TelemetryLevel level) {
  switch (level) {
    case TelemetryLevel::Debug: return "debug";
    case TelemetryLevel::Info: return "info";
    case TelemetryLevel::Warning: return "warning";
    case TelemetryLevel::Error: return "error";
    case TelemetryLevel::Fatal: return "fatal";
  }
  return "info";
}

// ---- breadcrumbs and events ----

void add_telemetry_breadcrumb(std::string_view category, TelemetryLevel level, std::string_view message,
                              nlohmann::json data) {
  std::lock_guard lk(g_scope_mutex);
  g_breadcrumbs.push_back(
      {std::string(category), level, std::string(message), std::move(data), common::format_utc(common::utc_now())});
  if (g_breadcrumbs.size() > kMaxBreadcrumbs) g_breadcrumbs.pop_front();
}

void add_command_breadcrumb(std::string_view command) {
  add_telemetry_breadcrumb("ui", TelemetryLevel::Info, "Command: " + std::string(command) + " invoked");
}

void send_telemetry_event(TelemetryLevel level, std::string_view message,
                          const std::map<std::string, std::string>& tags, const nlohmann::json& extra) {
  sentry::Event event;
  event.level = std::string(telemetry_level_text(level));
  event.message = std::string(message);
  event.tags = tags;
  event.extra = extra.is_object() ? extra : nlohmann::json::object();
  capture(std::move(event));
}

void send_telemetry_message(TelemetryLevel level, std::string_view text) {
  sentry::Event event;
  event.level = std::string(telemetry_level_text(level));
  event.message = std::string(text);
  capture(std::move(event));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(common::utf8_prefix(text, limit)) + "\xE2\x80\xA6";
}

std::vector<Breadcrumb> current_breadcrumbs() {
  std::lock_guard lk(g_scope_mutex);
  return {g_breadcrumbs.begin(), g_breadcrumbs.end()};
}

// ---- user ----

void store_telemetry_user(std::optional<TelemetryUser> user) {
  std::unique_lock lk(g_user_mutex);
  g_user = std::move(user);
}

std::optional<TelemetryUser> current_telemetry_user() {
  std::shared_lock lk(g_user_mutex);
  return g_user;
}

sentry::Event attach_telemetry_user(sentry::Event event) {
  event.user = user_json(current_telemetry_user());
  return event;
}

// ---- forwarded events ----

TelemetryLevel map_webview_level(std::string_view level) {
  std::string l(level);
  for (auto& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (l == "debug") return TelemetryLevel::Debug;
  if (l == "info") return TelemetryLevel::Info;
  if (l == "warn" || l == "warning") return TelemetryLevel::Warning;
  if (l == "error") return TelemetryLevel::Error;
  if (l == "fatal") return TelemetryLevel::Fatal;
  return TelemetryLevel::Info;
}

std::map<std::string, std::string> limit_event_tags(const std::map<std::string, std::string>& tags) {
  std::map<std::string, std::string> out;
  std::size_t kept = 0;
  for (const auto& [key, value] : tags) {
    if (kept++ == MAX_EVENT_TAGS) break;
    out[truncate_with_ellipsis(key, MAX_TAG_TEXT_BYTES)] = truncate_with_ellipsis(value, MAX_TAG_TEXT_BYTES);
  }
  return out;
}

void set_telemetry_user(TelemetryUser user) {
  TLOG_INFO(log::kTelemetry, "[telemetry] Sentry user set: {}", user.id);
  store_telemetry_user(std::move(user));
}

void clear_telemetry_user() {
  TLOG_INFO(log::kTelemetry, "[telemetry] Sentry user cleared");
  store_telemetry_user(std::nullopt);
  std::lock_guard lk(g_dup_mutex);
  g_recent_webview_events.clear();
}

void report_webview_event(const SentryEventPayload& payload) {
  const TelemetryLevel level = map_webview_level(payload.level);
  const std::string message = truncate_with_ellipsis(payload.message, MAX_EVENT_MESSAGE_BYTES);
  log_webview(level, message);

  const std::string key = payload.dedupe_key ? *payload.dedupe_key : fmt::format("{}:{}", payload.level, message);
  std::uint32_t to_report = 0;
  {
    std::lock_guard lk(g_dup_mutex);
    const auto now = monotonic_now();
    auto it = g_recent_webview_events.find(key);
    if (it == g_recent_webview_events.end() && g_recent_webview_events.size() >= MAX_DUPLICATE_KEYS)
      g_recent_webview_events.clear();
    if (it != g_recent_webview_events.end()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_sent).count();
      if (elapsed < DUPLICATE_WINDOW_SECS) {
        if (it->second.suppressed < std::numeric_limits<std::uint32_t>::max()) ++it->second.suppressed;
        return;
      }
      it->second.last_sent = now;
      to_report = it->second.suppressed;
      it->second.suppressed = 0;
    } else {
      g_recent_webview_events.emplace(key, DuplicateEntry{now, 0});
    }
  }

  auto tags = limit_event_tags(payload.tags.value_or(std::map<std::string, std::string>{}));
  tags["source"] = "webview";
  nlohmann::json extra = payload.extra.is_object() ? payload.extra : nlohmann::json::object();
  if (to_report != 0) extra["suppressed_duplicates"] = to_report;
  send_telemetry_event(level, message, tags, extra);
}

void report_update_error(std::string_view version, std::string_view error) {
  TLOG_ERROR(log::kMain, "[updater] install failed for v{}: {}", version, error);
  send_telemetry_event(TelemetryLevel::Error, fmt::format("Auto-update install failed for v{}: {}", version, error),
                       {{"component", "auto-updater"}, {"target_version", std::string(version)}},
                       nlohmann::json::object());
}

// ---- the client's life ----

const std::string& release_name() {
  static const std::string name = fmt::format("{}@{}", build::kPackageName, build::kVersion);
  return name;
}

ErrorReportingConfig default_error_reporting_config() {
  return ErrorReportingConfig{build::kSentryDsn, release_name(), "production"};
}

void init_error_reporting(ErrorReportingConfig config) {
  sentry::Options options;
  options.dsn = std::move(config.dsn);
  options.release = std::move(config.release);
  options.environment = std::move(config.environment);
  options.http_timeout = config.http_timeout;
  options.before_send = [](sentry::Event e) -> std::optional<sentry::Event> {
    return attach_telemetry_user(std::move(e));
  };
  auto* fresh = new sentry::Client(std::move(options));
  if (sentry::Client* old = g_client.exchange(fresh, std::memory_order_acq_rel)) {
    old->retire();
    std::lock_guard lk(g_retired_mutex);
    g_retired_clients->push_back(old);
  }

  static std::once_flag once;
  std::call_once(once, [] {
    install_crash_handlers();
    std::atexit(flush_at_exit);
  });
}

bool flush_error_reporting(std::chrono::milliseconds timeout) {
  sentry::Client* c = client();
  return c ? c->flush(timeout) : true;
}

void fatal_error_exit(std::string_view message) { crash_exit("fatal error", std::string(message)); }

// ---- test hooks ----

void set_telemetry_clock(MonotonicClock clock) {
  std::lock_guard lk(g_dup_mutex);
  g_clock = std::move(clock);
}

std::optional<std::uint32_t> suppressed_duplicate_count(const std::string& key) {
  std::lock_guard lk(g_dup_mutex);
  auto it = g_recent_webview_events.find(key);
  if (it == g_recent_webview_events.end()) return std::nullopt;
  return it->second.suppressed;
}

std::size_t duplicate_key_count() {
  std::lock_guard lk(g_dup_mutex);
  return g_recent_webview_events.size();
}

void reset_telemetry_state() {
  set_secret_source({});
  store_telemetry_user(std::nullopt);
  {
    std::lock_guard lk(g_dup_mutex);
    g_recent_webview_events.clear();
  }
  std::lock_guard lk(g_scope_mutex);
  g_breadcrumbs.clear();
}

// ---- commands ----

namespace {

std::optional<std::map<std::string, std::string>> read_tags(const RecordReader& r, const std::string& command) {
  json v = r.any("tags");
  if (v.is_null()) return std::nullopt;
  auto fail = [&](const json& bad, std::string_view expected) {
    throw CommandError(invalid_args_text(
        "event", command,
        fmt::format("invalid type: {}, expected {} in field `tags`", describe_json_value(bad), expected)));
  };
  if (!v.is_object()) fail(v, "a map");
  std::map<std::string, std::string> tags;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) fail(it.value(), "a string");
    tags[it.key()] = it.value().get<std::string>();
  }
  return tags;
}

json read_extra(const RecordReader& r, const std::string& command) {
  json v = r.any("extra");
  if (v.is_null() || v.is_object()) return v;
  throw CommandError(invalid_args_text(
      "event", command, fmt::format("invalid type: {}, expected a map in field `extra`", describe_json_value(v))));
}

}  // namespace

void register_telemetry_commands(CommandTable& table) {
  table.add("set_sentry_user_cmd", Mode::Sync, [](const Args& args, CommandContext&) -> json {
    // "SentryUserPayload" is the record's name in the error text the page receives.
    auto r = args.record("user", {"id", "email", "username", "organizationId"}, "SentryUserPayload");
    TelemetryUser p;
    p.id = r.text("id");
    p.email = r.opt_text("email");
    p.username = r.opt_text("username");
    p.organization_id = r.opt_text("organizationId");
    set_telemetry_user(std::move(p));
    return nullptr;
  });
  table.add("clear_sentry_user_cmd", Mode::Sync, [](const Args&, CommandContext&) -> json {
    clear_telemetry_user();
    return nullptr;
  });
  // A report is filtered for credentials as it is taken, on the window's thread, at a cost that
  // grows with its text: its call is held to what an error's stack and details need.
  table.add(
      "report_sentry_event_cmd", Mode::Sync,
      [](const Args& args, CommandContext&) -> json {
        auto r = args.record("event", {"level", "message", "tags", "extra", "dedupeKey"}, "SentryEventPayload");
        SentryEventPayload p;
        p.level = r.text("level");
        p.message = r.text("message");
        p.tags = read_tags(r, args.command());
        p.extra = read_extra(r, args.command());
        p.dedupe_key = r.opt_text("dedupeKey");
        report_webview_event(p);
        return nullptr;
      },
      kMaxReportCallBytes);
  table.add(
      "report_update_error", Mode::Sync,
      [](const Args& args, CommandContext&) -> json {
        std::string version = args.text("version");
        std::string error = args.text("error");
        report_update_error(version, error);
        return nullptr;
      },
      kMaxReportCallBytes);
  table.add("test_sentry_panic", Mode::Sync, [](const Args&, CommandContext&) -> json {
    add_command_breadcrumb("test_sentry_panic");
    send_telemetry_message(TelemetryLevel::Info, "This is a test message from the native application");
    raise_unrecoverable("This is a test of the native application's fatal-error path");
  });
}

}  // namespace tarnu::core
