/*
 * Turns the page's notification commands into table entries: the permission queries get fixed
 * "granted" answers, notify and show build a DesktopNotice with notice_of and pass it to the show
 * callback handed in, and each phone-only command in kUnsupported is registered so that it always
 * throws a text giving its reason. notice_of checks the options before the callback is looked at,
 * so bad arguments are reported even when desktop notifications are not available.
 */
#include "platform/plugins/notification.hpp"

#include <fmt/format.h>

namespace tarnu::platform::notification_plugin {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// An optional text of the options, at most `limit` bytes.
std::optional<std::string> option_text(const json& options, const char* field, std::size_t limit, const core::Args& a) {
  // A missing field and a JSON null are treated alike, so "body": null gives an empty body and
  // "title": null reports the title as missing.
  auto it = options.find(field);
  if (it == options.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw core::CommandError(core::invalid_args_text(
        "options", a.command(),
        fmt::format("invalid type: {}, expected a string in field `{}`", core::describe_json_value(*it), field)));
  std::string text = it->get<std::string>();
  // The limit counts bytes of the string, not characters: a 1025-byte title is refused against
  // kMaxTitleBytes of 1024.
  if (text.size() > limit)
    throw core::CommandError(
        core::invalid_args_text("options", a.command(),
                                fmt::format("`{}` is {} bytes, more than the {} a notification's {} may have", field,
                                            text.size(), limit, field)));
  return text;
}

// The commands of the plugin that only phone platforms have, and why.
struct Unsupported {
  const char* name;
  const char* why;
};
// Each entry is registered as a Sync command whose handler only throws, so a page calling one gets
// the reason text instead of an unknown-command error.
constexpr Unsupported kUnsupported[] = {
    {"batch", "a batch of notifications is a phone platform's; send each with notify"},
    {"cancel", "pending (scheduled) notifications exist only on phone platforms"},
    {"create_channel", "notification channels exist only on phone platforms"},
    {"delete_channel", "notification channels exist only on phone platforms"},
    {"get_active", "the program keeps no list of the notifications the desktop shows"},
    {"get_pending", "pending (scheduled) notifications exist only on phone platforms"},
    {"list_channels", "notification channels exist only on phone platforms"},
    {"register_action_types", "notifications here carry no actions"},
    {"register_listener", "notifications here send the page no events"},
    {"remove_active", "the program keeps no list of the notifications the desktop shows"},
};

}  // namespace

DesktopNotice notice_of(const core::Args& a) {
  const json options = a.any("options");
  if (!options.is_object())
    throw core::CommandError(core::invalid_args_text(
        "options", a.command(), fmt::format("invalid type: {}, expected a map", core::describe_json_value(options))));
  // A non-null schedule is refused before the title is read, so options with a schedule and no
  // title report the schedule.
  if (auto s = options.find("schedule"); s != options.end() && !s->is_null())
    throw core::CommandError(
        "scheduled notifications are not supported on this platform: a notification is shown "
        "when it is sent");
  auto title = option_text(options, "title", kMaxTitleBytes, a);
  if (!title) throw core::CommandError(core::invalid_args_text("options", a.command(), "missing field `title`"));
  DesktopNotice notice;
  notice.title = std::move(*title);
  notice.body = option_text(options, "body", kMaxBodyBytes, a).value_or("");
  return notice;
}

void register_notification_commands(core::CommandTable& t, ShowNotice show) {
  // The returned handler holds its own copy of `v` and returns a copy of it on each call.
  auto constant = [](ordered_json v) {
    return [v](const core::Args&, core::CommandContext&) -> ordered_json { return v; };
  };
  t.add("plugin:notification|is_permission_granted", core::Mode::Sync, constant(true));
  t.add("plugin:notification|request_permission", core::Mode::Sync, constant("granted"));
  t.add("plugin:notification|permission_state", core::Mode::Sync, constant("granted"));
  t.add("plugin:notification|check_permissions", core::Mode::Sync, constant(ordered_json{{"display", "granted"}}));
  // A notice goes out through D-Bus and may wait for the service: off the main loop.
  for (const char* name : {"notify", "show"}) {
    t.add(std::string("plugin:notification|") + name, core::Mode::Remote,
          [show](const core::Args& a, core::CommandContext&) -> ordered_json {
            DesktopNotice notice = notice_of(a);
            // notice_of runs first, so malformed options are reported before the unavailability of
            // desktop notifications.
            if (!show) throw core::CommandError("desktop notifications are not available");
            // The callback returns nullopt on success, and the command then answers JSON null.
            if (auto failure = show(notice)) throw core::CommandError(*failure);
            return nullptr;
          });
  }
  for (const auto& u : kUnsupported) {
    const std::string cmd = std::string("plugin:notification|") + u.name;
    // The full command name is captured, so the text reads e.g. "plugin:notification|cancel is not
    // supported on this platform: ...".
    t.add(cmd, core::Mode::Sync, [cmd, why = u.why](const core::Args&, core::CommandContext&) -> ordered_json {
      throw core::CommandError(fmt::format("{} is not supported on this platform: {}", cmd, why));
    });
  }
}

}  // namespace tarnu::platform::notification_plugin
