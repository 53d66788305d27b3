#pragma once
// The plugin commands the page reaches as "plugin:NAME|CMD" (after the capability check):
//   event|listen {event, handler: id} -> id        event|unlisten {event, eventId}
//   event|emit, event|emit_to {event, payload?}     (to every listener of the page)
//   store|load {path} -> rid (one handle per file; path relative to the app folder)
//   store|get_store {path} -> rid or null           store|get {rid, key} -> [value, exists]
//   store|set {rid, key, value}   store|delete {rid, key} -> bool   store|has {rid, key} -> bool
//   store|keys / values / entries / length {rid}    store|clear / reset / reload / save {rid}
//   resources|close {rid}
//   updater|check, download, install, download_and_install (platform/plugins/updater.hpp)
//   app|version, name, identifier, host_version, bundle_type, supports_multiple_windows
//   opener|open_url {url}  (mailto:, tel:, http://, https:// only; never through a shell)
//   process|exit {code?}, process|restart           log|log {level 1-5, message}
//   fs|exists, mkdir, read_dir, read_file, read_text_file, read_text_file_lines(_next)
//     (read-only, inside the application-data folder: platform/plugins/fs.hpp)
//   path|* (platform/plugins/path.hpp)     image|* (platform/plugins/image.hpp)
//   notification|* (platform/plugins/notification.hpp: shown through `show_notification`)
//   menu|*, tray|*, window|activity_name, window|scene_identifier: refused with their reason
//     (platform/plugins/refused.hpp)
// The read-only window and webview queries (window|inner_size, title, is_*, monitors, ...)
// and the window's toggles (platform/plugins/window_extras.hpp) are registered by the host,
// which owns the window.
// Errors reject the call with their text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/app_handle.hpp"
#include "core/dispatch.hpp"
#include "core/store.hpp"
#include "platform/plugins/notification.hpp"
#include "platform/webview/capability.hpp"

namespace tarnu::platform {

// Which events the page listens to, by listener id; the host forwards only those.
class EventRegistry {
 public:
  void add(const std::string& event, std::uint64_t id);
  bool remove(const std::string& event, std::uint64_t id);
  bool listened(const std::string& event) const;
  void clear();

 private:
  mutable std::mutex m_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
};

// A host object other than a store that the page holds by number (an offered update, its
// downloaded bytes). Closing its handle, or the page going away, calls on_close once.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void on_close() {}
};

// Numbered handles the page holds on host objects (open stores, updates).
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<core::Store> store);
  std::uint32_t add(std::shared_ptr<Resource> resource);
  std::shared_ptr<core::Store> get(std::uint32_t rid) const;  // throws CommandError when unknown
  // Throws CommandError when the id is unknown or holds another kind of object.
  template <class T>
  std::shared_ptr<T> get_as(std::uint32_t rid) const {
    auto r = std::dynamic_pointer_cast<T>(resource(rid));
    if (!r) throw_invalid(rid);
    return r;
  }
  std::optional<std::uint32_t> find(const std::shared_ptr<core::Store>& store) const;
  // The id `store` has, or a new one: one id a store however many calls ask at once.
  std::uint32_t find_or_add(std::shared_ptr<core::Store> store);
  bool close(std::uint32_t rid);
  void clear();

 private:
  std::shared_ptr<Resource> resource(std::uint32_t rid) const;
  [[noreturn]] static void throw_invalid(std::uint32_t rid);
  mutable std::mutex m_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<core::Store>> stores_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> others_;
};

struct PluginEnv {
  std::shared_ptr<core::AppHandle> app;
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string host_version;
  const Capability* capability = nullptr;
  std::shared_ptr<EventRegistry> events;
  std::shared_ptr<ResourceTable> resources;
  // Ends this process and starts the program again (process plugin).
  std::function<void()> restart;
  // The program the opener hands URLs to (argv[0]); "xdg-open" on a desktop.
  std::string opener_program = "xdg-open";
  // The updater: manifest URL, minisign public key, and the file an update replaces.
  std::string updater_endpoint;
  std::string updater_pubkey;
  std::filesystem::path program;
  // The program's desktop notifications, which the notification plugin shows its notices with.
  notification_plugin::ShowNotice show_notification;
};

// Store files the page may open: relative paths inside the data folder, no "..".
std::string checked_store_path(const std::string& path);

void register_plugin_commands(core::CommandTable& table, const PluginEnv& env);

}  // namespace tarnu::platform
