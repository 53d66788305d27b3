#include "platform/notify/notifications.hpp"

#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <libnotify/notify.h>

#include "core/dispatch.hpp"
#include "core/logging.hpp"

namespace tarnu::platform {

using json = nlohmann::json;

namespace {

// libnotify keeps process-wide state (its init flag and D-Bus proxy); one request at a time.
std::mutex g_notify_mutex;

std::string rule_line() {
  std::string s;
  for (int i = 0; i < 39; ++i) s += "\xE2\x95\x90";  // U+2550
  return s;
}

bool server_has_cap(const char* cap) {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* l = caps; l; l = l->next)
    if (l->data && std::strcmp(static_cast<const char*>(l->data), cap) == 0) found = true;
  g_list_free_full(caps, g_free);
  return found;
}

// The image hint wants a URI; a relative path is taken relative to this process, as the
// existence check was, since the service runs elsewhere.
std::string image_uri(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "file://" + p.string();
  g_free(uri);
  return out;
}

std::string failure(std::string_view cause) { return fmt::format("Failed to show desktop notification: {}", cause); }

}  // namespace

std::optional<std::string> show_notification_request(const NotificationRequest& request) {
  TLOG_INFO(core::log::kNotification, "\n{}", rule_line());
  TLOG_INFO(core::log::kNotification, "\xF0\x9F\x94\x94 NOTIFICATION REQUEST");
  TLOG_INFO(core::log::kNotification, "Title: {}", request.title);
  TLOG_INFO(core::log::kNotification, "Message: {}", request.message);
  TLOG_INFO(core::log::kNotification, "Type: {}", request.notification_type);
  if (request.image_path) TLOG_INFO(core::log::kNotification, "Image: {}", *request.image_path);
  TLOG_INFO(core::log::kNotification, "{}\n", rule_line());

  std::lock_guard lk(g_notify_mutex);
  if (!notify_is_initted() && !notify_init(kNotificationAppName))
    return failure("the notification library could not start");
  // libnotify binds its cached proxy to the service's connection of the moment and learns of
  // a restarted service only through a main loop this thread may not run; a fresh binding
  // per request reaches whichever service owns the name now.
  struct Uninit {
    ~Uninit() { notify_uninit(); }
  } uninit;

  // Services that render markup in the body would otherwise read "<b>" as bold or drop a
  // stray "&"; escaping keeps the message literal. The summary is never markup.
  std::string body = request.message;
  if (server_has_cap("body-markup")) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }

  NotifyNotification* n = notify_notification_new(request.title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(n, kNotificationAppName);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(kNotificationAppName));
  if (request.image_path) {
    // Anything that answers a metadata query counts; a missing or unreadable path leaves the
    // image out without a word.
    std::error_code ec;
    const auto st = std::filesystem::status(*request.image_path, ec);
    if (!ec && std::filesystem::exists(st))
      notify_notification_set_hint(n, "image-path", g_variant_new_string(image_uri(*request.image_path).c_str()));
  }

  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return std::nullopt;
  std::string cause = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return failure(cause);
}

void register_notification_commands(core::CommandTable& table) {
  table.add("show_desktop_notification", core::Mode::Remote, [](const core::Args& args, core::CommandContext&) -> json {
    NotificationRequest request;
    request.title = args.text("title");
    request.message = args.text("message");
    request.notification_type = args.text("notificationType");
    request.image_path = args.opt_text("imagePath");
    if (auto err = show_notification_request(request)) throw core::CommandError(*err);
    return nullptr;
  });
  table.add("test_notification", core::Mode::Remote, [](const core::Args&, core::CommandContext&) -> json {
    TLOG_INFO(core::log::kNotification, "Testing notification...");
    if (auto err = show_notification_request(
            {"Test Notification", "This is a test notification from Tarnu", "info", std::nullopt}))
      throw core::CommandError(*err);
    return nullptr;
  });
  // This platform has no screen-capture or input permission to ask for.
  table.add("check_screen_permission", core::Mode::Async,
            [](const core::Args&, core::CommandContext&) -> json { return true; });
  table.add("check_accessibility_permission", core::Mode::Async,
            [](const core::Args&, core::CommandContext&) -> json { return true; });
}

}  // namespace tarnu::platform
