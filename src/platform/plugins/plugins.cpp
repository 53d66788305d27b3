/*
 * Registers the plugin commands the page calls, each as a lambda in a core::CommandTable that
 * captures by value the shared state it needs, so that state outlives this call. The shared state
 * is an EventRegistry of listened events, a ResourceTable that numbers the stores and other host
 * objects the page holds, and the capability that gates the opener and the refused commands. Store
 * commands look up their handle on every call and throw CommandError for an unknown id. Any value
 * a store command drops is handed to a worker lane to be freed. register_plugin_commands runs the
 * per-plugin registrars in a fixed order.
 */
#include "platform/plugins/plugins.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/telemetry.hpp"
#include "platform/plugins/fs.hpp"
#include "platform/plugins/image.hpp"
#include "platform/plugins/path.hpp"
#include "platform/plugins/refused.hpp"
#include "platform/plugins/updater.hpp"

extern char** environ;

namespace tarnu::platform {

using json = nlohmann::json;

// Several ids may listen to one event; inserting an id already in the set leaves it unchanged.
void EventRegistry::add(const std::string& event, std::uint64_t id) {
  std::lock_guard lk(m_);
  listeners_[event].insert(id);
}

// Returns false when the event or the id is unknown.
bool EventRegistry::remove(const std::string& event, std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return false;
  bool removed = it->second.erase(id) > 0;
  // An emptied set is erased so that listened() can test membership in the map alone, without also
  // checking whether the set is empty.
  if (it->second.empty()) listeners_.erase(it);
  return removed;
}

// True while at least one id listens, because remove() never leaves an empty set behind.
bool EventRegistry::listened(const std::string& event) const {
  std::lock_guard lk(m_);
  return listeners_.contains(event);
}

void EventRegistry::clear() {
  std::lock_guard lk(m_);
  listeners_.clear();
}

// Stores and other resources share one counter starting at 1, so an id names at most one object
// across both maps. Example: add(store) gives 1, add(resource) gives 2, add(store) gives 3.
std::uint32_t ResourceTable::add(std::shared_ptr<core::Store> store) {
  std::lock_guard lk(m_);
  std::uint32_t rid = next_++;
  stores_[rid] = std::move(store);
  return rid;
}

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lk(m_);
  std::uint32_t rid = next_++;
  others_[rid] = std::move(resource);
  return rid;
}

// Shared by get and get_as so that an unknown id and an id of the wrong kind both produce the same
// error.
void ResourceTable::throw_invalid(std::uint32_t rid) {
  throw core::CommandError("resource id " + std::to_string(rid) + " is invalid");
}

// Searches only the stores map, so the id of an update or other resource throws as invalid here.
std::shared_ptr<core::Store> ResourceTable::get(std::uint32_t rid) const {
  std::lock_guard lk(m_);
  auto it = stores_.find(rid);
  if (it == stores_.end()) throw_invalid(rid);
  return it->second;
}

// Returns null instead of throwing, so that get_as can report a missing id and a wrong type as the
// same failure.
std::shared_ptr<Resource> ResourceTable::resource(std::uint32_t rid) const {
  std::lock_guard lk(m_);
  auto it = others_.find(rid);
  return it == others_.end() ? nullptr : it->second;
}

// A linear scan that compares pointer identity, not file paths: two distinct Store objects for one
// file would get different ids.
std::optional<std::uint32_t> ResourceTable::find(const std::shared_ptr<core::Store>& store) const {
  std::lock_guard lk(m_);
  for (const auto& [rid, s] : stores_)
    if (s == store) return rid;
  return std::nullopt;
}

// The scan and the insert happen under one lock, so two concurrent loads of one store cannot both
// miss and add two ids.
std::uint32_t ResourceTable::find_or_add(std::shared_ptr<core::Store> store) {
  std::lock_guard lk(m_);
  for (const auto& [rid, s] : stores_)
    if (s == store) return rid;
  std::uint32_t rid = next_++;
  stores_[rid] = std::move(store);
  return rid;
}

// A store is only dropped from its map; another resource also gets on_close, called after the lock
// is released. A second close of the same id returns false and does nothing.
bool ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<Resource> other;
  {
    std::lock_guard lk(m_);
    if (stores_.erase(rid) > 0) return true;
    auto it = others_.find(rid);
    if (it == others_.end()) return false;
    // The resource is moved out before it is erased, so it stays alive until on_close returns.
    other = std::move(it->second);
    others_.erase(it);
  }
  // Outside the lock: closing an update aborts its download, whose thread may use the table.
  other->on_close();
  return true;
}

// Takes the resources out under the lock and calls on_close on each after releasing it, for the
// same reason as in close; stores need no callback.
void ResourceTable::clear() {
  std::map<std::uint32_t, std::shared_ptr<Resource>> others;
  {
    std::lock_guard lk(m_);
    stores_.clear();
    others.swap(others_);
  }
  for (auto& [rid, r] : others) r->on_close();
}

// Rejects empty, absolute or NUL-containing paths, then any ".." still present after lexical
// normalisation. Example: "a/../b.json" normalises to "b.json" and passes, while "../b.json" keeps
// its ".." and throws. The normalised form is returned, so different spellings of one file give
// the same path.
std::string checked_store_path(const std::string& path) {
  std::filesystem::path p(path);
  if (path.empty() || p.is_absolute() || path.find('\0') != std::string::npos)
    throw core::CommandError("store path must be a relative file name inside the application folder: " + path);
  for (const auto& part : p.lexically_normal())
    if (part == "..") throw core::CommandError("store path must stay inside the application folder: " + path);
  return p.lexically_normal().string();
}

namespace {

// When opt_u64 yields nothing, this throws with the dispatcher's standard invalid-args text that
// names the key and the command.
std::uint64_t required_u64(const core::Args& args, const std::string& key) {
  auto v = args.opt_u64(key);
  if (!v)
    throw core::CommandError(core::invalid_args_text(
        key, args.command(), fmt::format("command {} missing required key {}", args.command(), key)));
  return *v;
}

// An optional argument of any type: absent reads as nothing.
std::optional<json> optional_any(const core::Args& args, const std::string& key) {
  // Any CommandError from args.any is read as absence, not only the error for a missing key.
  try {
    return args.any(key);
  } catch (const core::CommandError&) {
    return std::nullopt;
  }
}

std::uint32_t rid_of(const core::Args& args) { return static_cast<std::uint32_t>(required_u64(args, "rid")); }

// Maps the page's numeric log levels. 3, and every number other than 1, 2, 4 and 5, logs as Info;
// for example 9 gives Info.
core::log::Level log_level_of(std::uint64_t n) {
  switch (n) {
    case 1: return core::log::Level::Trace;
    case 2: return core::log::Level::Debug;
    case 4: return core::log::Level::Warn;
    case 5: return core::log::Level::Error;
    default: return core::log::Level::Info;
  }
}

// Starts `program url` without a shell and reaps it in the background.
void spawn_opener(const std::string& program, const std::string& url) {
  // posix_spawnp takes char* const[] and only reads the strings; the array must end with a null
  // pointer.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  // Searches PATH for the program. posix_spawnp returns its error number instead of setting errno,
  // hence strerror(rc).
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw core::CommandError(fmt::format("Failed to open {}: {}", url, std::strerror(rc)));
  // The detached thread waits for the child so that it does not remain a zombie; its exit status
  // is ignored.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

void register_event(core::CommandTable& t, const PluginEnv& env) {
  auto events = env.events;
  // The handler id the page supplies is returned as the listener id, and unlisten later passes it
  // back as eventId.
  t.add("plugin:event|listen", core::Mode::Sync, [events](const core::Args& a, core::CommandContext&) -> json {
    std::string event = a.text("event");
    std::uint64_t id = required_u64(a, "handler");
    events->add(event, id);
    return id;
  });
  t.add("plugin:event|unlisten", core::Mode::Sync, [events](const core::Args& a, core::CommandContext&) -> json {
    // remove's result is ignored, so unlistening an unknown id is a no-op.
    events->remove(a.text("event"), required_u64(a, "eventId"));
    return nullptr;
  });
  // emit and emit_to share this handler: both broadcast through ctx.app->emit and read no target
  // argument. A missing payload becomes JSON null.
  auto emit = [](const core::Args& a, core::CommandContext& ctx) -> json {
    json payload = nullptr;
    if (auto p = optional_any(a, "payload")) payload = *p;
    ctx.app->emit(a.text("event"), payload);
    return nullptr;
  };
  t.add("plugin:event|emit", core::Mode::Sync, emit);
  t.add("plugin:event|emit_to", core::Mode::Sync, emit);
}

// A value the page replaces or removes can have millions of parts, and freeing them takes about
// as long as reading them did: what a store command drops is freed on a worker, not on the
// window's thread. A text is one block, freed at once.
void free_off_the_main_loop(core::CommandContext& ctx, nlohmann::json dropped) {
  // Scalars and empty containers are cheap to free, so they are dropped here; only non-empty
  // arrays and objects go to a worker.
  if (!dropped.is_structured() || dropped.empty()) return;
  // Boxed in a shared_ptr so the task's lambda can be copied. The worker frees the tree by
  // assigning null to it. If submit throws, the last owner is this frame, so the value is freed on
  // this thread.
  auto box = std::make_shared<nlohmann::json>(std::move(dropped));
  try {
    ctx.app->tasks().submit(core::kLocalLane, [box] { *box = nullptr; });
  } catch (const std::exception&) {
    // No thread: freed here.
  }
}

void register_store(core::CommandTable& t, const PluginEnv& env) {
  auto res = env.resources;
  // The path is checked before ctx.app->store sees it; a StoreError becomes a CommandError that
  // carries the store's message.
  auto open = [res](const core::Args& a, core::CommandContext& ctx) -> std::shared_ptr<core::Store> {
    try {
      return ctx.app->store(checked_store_path(a.text("path")));
    } catch (const core::StoreError& e) {
      throw core::CommandError(e.what());
    }
  };
  // A store file may be up to 16 MiB of JSON: it is read and parsed off the main thread.
  t.add("plugin:store|load", core::Mode::Async,
        [res, open](const core::Args& a, core::CommandContext& ctx) -> json { return res->find_or_add(open(a, ctx)); });
  // Reports only an id that load has already assigned and never adds one, so get_store before any
  // load returns null.
  t.add("plugin:store|get_store", core::Mode::Async,
        [res, open](const core::Args& a, core::CommandContext& ctx) -> json {
          auto store = open(a, ctx);
          if (auto rid = res->find(store)) return *rid;
          return nullptr;
        });
  t.add("plugin:store|get", core::Mode::Sync, [res](const core::Args& a, core::CommandContext&) -> json {
    auto v = res->get(rid_of(a))->get(a.text("key"));
    // The pair separates a stored null from a missing key: [null, true] versus [null, false].
    return json::array({v ? *v : json(nullptr), v.has_value()});
  });
  // A value may be as large as a whole store file.
  t.add(
      "plugin:store|set", core::Mode::Sync,
      [res](const core::Args& a, core::CommandContext& ctx) -> json {
        // The value is taken out of the arguments and whatever set returns is freed off the main
        // loop; the size limit passed to add allows a frame as large as a full store file plus the
        // call's framing.
        auto store = res->get(rid_of(a));
        const std::string key = a.text("key");
        free_off_the_main_loop(ctx, store->set(key, a.take("value")));
        return nullptr;
      },
      core::Store::kMaxFileBytes + core::kCallFrameBytes);
  t.add("plugin:store|delete", core::Mode::Sync, [res](const core::Args& a, core::CommandContext& ctx) -> json {
    auto removed = res->get(rid_of(a))->take(a.text("key"));
    // A missing key returns false with nothing to free.
    if (!removed) return false;
    free_off_the_main_loop(ctx, std::move(*removed));
    return true;
  });
  t.add("plugin:store|has", core::Mode::Sync,
        [res](const core::Args& a, core::CommandContext&) -> json { return res->get(rid_of(a))->has(a.text("key")); });
  t.add("plugin:store|keys", core::Mode::Sync,
        [res](const core::Args& a, core::CommandContext&) -> json { return res->get(rid_of(a))->keys(); });
  t.add("plugin:store|values", core::Mode::Sync, [res](const core::Args& a, core::CommandContext&) -> json {
    json out = json::array();
    // Iterates a snapshot rather than the live store, so the loop reads one consistent copy.
    const json all = res->get(rid_of(a))->snapshot();
    for (const auto& [k, v] : all.items()) out.push_back(v);
    return out;
  });
  t.add("plugin:store|entries", core::Mode::Sync, [res](const core::Args& a, core::CommandContext&) -> json {
    json out = json::array();
    const json all = res->get(rid_of(a))->snapshot();
    // Each entry is a [key, value] pair.
    for (const auto& [k, v] : all.items()) out.push_back(json::array({k, v}));
    return out;
  });
  t.add("plugin:store|length", core::Mode::Sync,
        [res](const core::Args& a, core::CommandContext&) -> json { return res->get(rid_of(a))->keys().size(); });
  // clear and reset run the same handler, and what clear returns is freed on a worker.
  auto clear = [res](const core::Args& a, core::CommandContext& ctx) -> json {
    free_off_the_main_loop(ctx, res->get(rid_of(a))->clear());
    return nullptr;
  };
  t.add("plugin:store|clear", core::Mode::Sync, clear);
  t.add("plugin:store|reset", core::Mode::Sync, clear);
  // Async because reload reads and parses the file; a StoreError reaches the page as a
  // CommandError.
  t.add("plugin:store|reload", core::Mode::Async, [res](const core::Args& a, core::CommandContext&) -> json {
    try {
      res->get(rid_of(a))->reload();
    } catch (const core::StoreError& e) {
      throw core::CommandError(e.what());
    }
    return nullptr;
  });
  t.add("plugin:store|save", core::Mode::Async, [res](const core::Args& a, core::CommandContext&) -> json {
    try {
      res->get(rid_of(a))->save();
    } catch (const core::StoreError& e) {
      throw core::CommandError(e.what());
    }
    return nullptr;
  });
  // Closes any handle in the table, whether store or update; close's false for an unknown id is
  // dropped.
  t.add("plugin:resources|close", core::Mode::Sync, [res](const core::Args& a, core::CommandContext&) -> json {
    res->close(rid_of(a));
    return nullptr;
  });
}

void register_app(core::CommandTable& t, const PluginEnv& env) {
  // Each command returns the value captured once at registration, so later changes to env do not
  // show.
  auto constant = [](json v) { return [v](const core::Args&, core::CommandContext&) -> json { return v; }; };
  t.add("plugin:app|version", core::Mode::Sync, constant(env.version));
  t.add("plugin:app|name", core::Mode::Sync, constant(env.product_name));
  t.add("plugin:app|identifier", core::Mode::Sync, constant(env.identifier));
  t.add("plugin:app|host_version", core::Mode::Sync, constant(env.host_version));
  // bundle_type is always null, and register_listener and remove_listener accept the call and do
  // nothing.
  t.add("plugin:app|bundle_type", core::Mode::Sync, constant(nullptr));
  t.add("plugin:app|supports_multiple_windows", core::Mode::Sync, constant(true));
  t.add("plugin:app|register_listener", core::Mode::Sync, constant(nullptr));
  t.add("plugin:app|remove_listener", core::Mode::Sync, constant(nullptr));
}

void register_opener(core::CommandTable& t, const PluginEnv& env) {
  const Capability* cap = env.capability;
  std::string program = env.opener_program;
  // A `with` argument is refused outright, so the page cannot choose the program. The url must
  // pass the capability, and with no capability every url is refused.
  t.add("plugin:opener|open_url", core::Mode::Sync, [cap, program](const core::Args& a, core::CommandContext&) -> json {
    std::string url = a.text("url");
    if (a.opt_text("with")) throw core::CommandError("Not allowed to open url " + url + " with another program");
    if (!cap || !cap->opener_url_allowed(url)) throw core::CommandError("Not allowed to open url " + url);
    spawn_opener(program, url);
    return nullptr;
  });
  // Always throws.
  t.add("plugin:opener|reveal_item_in_dir", core::Mode::Sync, [](const core::Args&, core::CommandContext&) -> json {
    throw core::CommandError("Not allowed to reveal a path: no path is in the opener's scope");
  });
}

void register_process(core::CommandTable& t, const PluginEnv& env) {
  t.add("plugin:process|exit", core::Mode::Sync, [](const core::Args& a, core::CommandContext& ctx) -> json {
    int code = 0;
    // Only an integer code is used; an absent code or a value of any other type exits with 0.
    if (auto c = optional_any(a, "code"); c && c->is_number_integer()) code = c->get<int>();
    auto app = ctx.app;
    // Exit is deferred twice: queued until after the reply is sent, then posted to the main queue,
    // so the page gets its answer and the app exits on its own thread.
    ctx.after_reply.push_back([app, code] { app->main_queue().post([app, code] { app->exit(code); }); });
    return nullptr;
  });
  auto restart = env.restart;
  t.add("plugin:process|restart", core::Mode::Sync, [restart](const core::Args&, core::CommandContext& ctx) -> json {
    // restart is checked per call, so the command exists even when no restart function is set, and
    // it refuses.
    if (!restart) throw core::CommandError("restart is not available");
    auto app = ctx.app;
    ctx.after_reply.push_back([app, restart] { app->main_queue().post(restart); });
    return nullptr;
  });
}

void register_log(core::CommandTable& t) {
  t.add("plugin:log|log", core::Mode::Sync, [](const core::Args& a, core::CommandContext&) -> json {
    // A missing level defaults to 3, which log_level_of maps to Info.
    std::uint64_t level = a.opt_u64("level").value_or(3);
    const core::log::Level log_level = log_level_of(level);
    // Disabled levels return before the message is read.
    if (!core::log::enabled(log_level)) return nullptr;
    // As it is: the log keeps it on its one line and filters the credentials it quotes, on its
    // own thread, so that no message of the page's holds up the calls after it; a long one is
    // cut to the log's size first.
    core::log::write_detached(log_level, "webview", a.text("message"));
    return nullptr;
  });
}

}  // namespace

void register_plugin_commands(core::CommandTable& table, const PluginEnv& env) {
  // The plugins in the order the program sets them up: log, file system, store, notification,
  // updater, process, opener; then what the host itself provides (events, app facts).
  register_log(table);
  // Without an app, fs and image get a default Scope and the path commands get empty folders.
  const auto app_data = env.app ? env.app->app_data_dir() : std::filesystem::path();
  const auto scope = env.app ? fs_plugin::Scope::from_capability(env.capability, app_data) : fs_plugin::Scope();
  fs_plugin::register_fs_commands(table, scope, env.resources);
  register_store(table, env);
  notification_plugin::register_notification_commands(table, env.show_notification);
  updater::register_updater_commands(
      table, updater::UpdaterEnv{env.updater_endpoint, env.updater_pubkey, env.version, env.program, env.resources});
  register_process(table, env);
  register_opener(table, env);
  register_event(table, env);
  register_app(table, env);
  // The framework's own path and image commands; the granted commands of what is not built.
  path_plugin::register_path_commands(
      table, path_plugin::Environment::of_process(app_data, env.app ? env.app->app_log_dir() : std::filesystem::path(),
                                                  env.identifier));
  image_plugin::register_image_commands(table, scope, env.resources);
  register_refused_commands(table, env.capability);
}

}  // namespace tarnu::platform
