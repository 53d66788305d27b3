#pragma once
// The notification plugin the page reaches as "plugin:notification|CMD", on top of the
// program's own desktop notifications (handed in: this library does not speak D-Bus itself).
//   notification|is_permission_granted -> true
//   notification|request_permission, permission_state -> "granted"
//   notification|check_permissions -> {display: "granted"}
//   notification|notify, show {options: {title, body?, ...}} -> null
// The desktop asks no permission of a program that shows notifications, so the answers say
// granted. Of the options, `title` (required) and `body` are shown; the other display options
// a framework page may set (icon, sound, group, ...) are taken and left out; `schedule` is
// refused, since a notification is shown at once or not at all. The channels, action types,
// listeners, pending and active lists, batch and cancel belong to phone platforms: each is
// refused with a text saying so.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/dispatch.hpp"

namespace tarnu::platform::notification_plugin {

inline constexpr std::size_t kMaxTitleBytes = 1024;
inline constexpr std::size_t kMaxBodyBytes = 16384;

struct DesktopNotice {
  std::string title;
  std::string body;
};
// Shows a notice; nullopt when shown, else the failure's text.
using ShowNotice = std::function<std::optional<std::string>(const DesktopNotice&)>;

// The notice `notify` / `show` would show for these arguments; throws CommandError for bad ones.
DesktopNotice notice_of(const core::Args& args);

// Without `show` (no desktop notifications) notify and show are refused.
void register_notification_commands(core::CommandTable& table, ShowNotice show);

}  // namespace tarnu::platform::notification_plugin
