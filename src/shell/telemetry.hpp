#pragma once
// Error reporting as the rest of the program uses it: breadcrumbs, events and messages.
// The client behind it keeps the last 100 breadcrumbs and sends them with the next event.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnu {

enum class TelemetryLevel { Debug, Info, Warning, Error, Fatal };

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

}  // namespace tarnu
