#include "shell/telemetry.hpp"

#include <deque>
#include <mutex>

#include "common/time_text.hpp"

namespace tarnu {

namespace {

constexpr std::size_t kMaxBreadcrumbs = 100;

std::mutex g_scope_mutex;
std::deque<Breadcrumb> g_breadcrumbs;

}  // namespace

void add_telemetry_breadcrumb(std::string_view category, TelemetryLevel level, std::string_view message,
                              nlohmann::json data) {
  std::lock_guard lk(g_scope_mutex);
  g_breadcrumbs.push_back({std::string(category), level, std::string(message), std::move(data), format_utc(utc_now())});
  if (g_breadcrumbs.size() > kMaxBreadcrumbs) g_breadcrumbs.pop_front();
}

void add_command_breadcrumb(std::string_view command) {
  add_telemetry_breadcrumb("ui", TelemetryLevel::Info, "Command: " + std::string(command) + " invoked");
}

void send_telemetry_event(TelemetryLevel, std::string_view, const std::map<std::string, std::string>&,
                          const nlohmann::json&) {
  // No sender yet: events are dropped.
}

void send_telemetry_message(TelemetryLevel, std::string_view) {}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over UTF-8 continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::vector<Breadcrumb> current_breadcrumbs() {
  std::lock_guard lk(g_scope_mutex);
  return {g_breadcrumbs.begin(), g_breadcrumbs.end()};
}

}  // namespace tarnu
