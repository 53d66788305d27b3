#pragma once
// Desktop notifications through the session's notification service (libnotify over D-Bus,
// application name "com.tarnu.app"), and the permission questions the page asks.
#include <optional>
#include <string>

#include "core/dispatch.hpp"

namespace tarnu::platform {

inline constexpr const char* kNotificationAppName = "com.tarnu.app";

struct NotificationRequest {
  std::string title;
  std::string message;
  std::string notification_type;  // only logged
  std::optional<std::string> image_path;
};

// Logs the request, then hands the notification to the service: the title as summary, the
// message as body (shown literally), the image only when something exists at the path.
// Returns nullopt when shown, else "Failed to show desktop notification: <cause>".
std::optional<std::string> show_notification_request(const NotificationRequest& request);

// show_desktop_notification, test_notification, check_screen_permission,
// check_accessibility_permission.
void register_notification_commands(core::CommandTable& table);

}  // namespace tarnu::platform
