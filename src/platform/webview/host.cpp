#include "platform/webview/host.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "build_config.hpp"
#if TARNU_TEST_BUILD
#include "bench_page_script.hpp"
#endif
#include "common/json_text.hpp"
#include "common/task_runner.hpp"
#include "common/utf8_text.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "platform/plugins/window_extras.hpp"
#include "platform/webview/bridge_script.hpp"
#include "platform/webview/host_steps.hpp"

namespace tarnu::platform {

using json = nlohmann::json;

namespace {

std::string origin_of(const char* uri) {
  if (!uri) return {};
  try {
    return url_origin(uri);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace host_steps {

SiteFolders make_site_folders(const std::filesystem::path& app_data_dir) {
  SiteFolders site{app_data_dir / "webview" / "data", app_data_dir / "webview" / "cache"};
  for (const auto& dir : {site.data, site.cache}) {
    try {
      core::create_private_dirs(dir);
    } catch (const std::exception& e) {
      TLOG_WARN(core::log::kMain, "cannot create {}: {}", dir.string(), e.what());
    }
  }
  return site;
}

std::string bridge_injection_pattern(const std::string& app_origin) {
  return app_origin.substr(0, app_origin.find("://") + 3) + url_host(app_origin + "/") + "/*";
}

std::string start_page_url(const std::string& app_origin, const std::string& page, const std::string& dev_url) {
  if (build::kDevServer) return dev_url;
  return app_origin + "/" + (page.empty() || page[0] != '/' ? page : page.substr(1));
}

}  // namespace host_steps

struct WebviewHost::Impl {
  WebviewHost* self = nullptr;
  const AppContext& context;
  std::shared_ptr<core::AppHandle> app;
  core::AppState state;
  HostOptions options;
  std::shared_ptr<EventRegistry> events = std::make_shared<EventRegistry>();
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  std::shared_ptr<const Router> router;
  const WindowConfig* window_config = nullptr;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  std::atomic<int> exit_code{0};
  std::atomic<bool> quitting{false};
  std::uint64_t page_generation = 0;  // main thread only
  bool restart_requested = false;

  // A message is read (as JSON) where it costs the window nothing: a short one on the main loop
  // when no message waits before it, any other on the reader, one at a time, in the order they
  // came. Every call is routed on the main loop in that order, so calls still run as they were
  // made, and a large one holds up the calls behind it, not the window.
  static constexpr std::size_t kReadHereBytes = 64u << 10;
  // What messages waiting for the reader may hold; one that would pass it is refused in its turn.
  static constexpr std::size_t kMaxWaitingBytes = 64u << 20;
  common::TaskRunner reader{{{1, std::numeric_limits<std::size_t>::max()}}};
  std::size_t waiting = 0;        // main thread only: messages given to the reader, not routed yet
  std::size_t waiting_bytes = 0;  // main thread only: their bytes

  Impl(const AppContext& c) : context(c) {}

  // What every callback of the toolkit, the engine and the application reaches the host through:
  // a weak handle, so that one that comes after the host is gone (an idle source, a reply
  // finished on a worker, a signal of an object the engine still holds) finds nothing instead
  // of freed memory. Set once the host owns the Impl.
  std::weak_ptr<Impl> self_ref;

  // A handle for a C callback's data, freed with the source or the connection it belongs to.
  gpointer handle() const { return new std::weak_ptr<Impl>(self_ref); }
  static void free_handle(gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); }
  static void free_handle_closure(gpointer p, GClosure*) { free_handle(p); }
  static std::shared_ptr<Impl> from(gpointer p) { return static_cast<std::weak_ptr<Impl>*>(p)->lock(); }
  // Connects a signal whose handler finds the host through handle().
  void connect(gpointer instance, const char* signal, GCallback callback) const {
    g_signal_connect_data(instance, signal, callback, handle(), &Impl::free_handle_closure, GConnectFlags(0));
  }

  void request_exit(int code) {
    exit_code.store(code);
    quitting.store(true);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          auto impl = from(p);
          if (impl && impl->loop && g_main_loop_is_running(impl->loop)) g_main_loop_quit(impl->loop);
          return G_SOURCE_REMOVE;
        },
        handle(), &Impl::free_handle);
  }

  // Runs a reply or an event in the page and logs when the page could not take it (a script
  // error there would otherwise go unnoticed: a promise that never settles, an event lost).
  static void run_script(WebKitWebView* view, const std::string& script, std::string what) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &Impl::on_script_done, new std::string(std::move(what)));
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<std::string> what(static_cast<std::string*>(p));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
      g_object_unref(value);
    if (!error) return;
    // A failed log event is not logged again: its record would be one more log event.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !what->empty())
      TLOG_WARN(core::log::kMain, "the page could not take {}: {}", *what, common::truncate_chars(error->message, 200));
    g_error_free(error);
  }

  void deliver_event(const std::string& event, const nlohmann::json& payload) {
    if (!view || !events->listened(event)) return;
    if (common::nested_deeper_than(payload)) {
      TLOG_WARN(core::log::kMain, "event `{}` not delivered: its payload is nested deeper than {} levels",
                common::truncate_chars(event, 100), common::kMaxJsonDepth);
      return;
    }
    std::string script = "window.__tarnu.__emit([";
    script.reserve(script.size() + event.size() + common::estimated_json_size(payload) + 16);
    common::append_json(script, event);
    script += ',';
    common::append_json(script, payload);
    script += "])";
    run_script(view, script,
               event == core::log::kLogEvent ? std::string()
                                             : fmt::format("the event `{}`", common::truncate_chars(event, 100)));
  }

  // Answers a call by running __settle([id, ok, value]) in the page, through the same ordered
  // stream as events. The reply's keys keep the order its command gave them.
  static std::string settle_script(std::uint64_t id, bool ok, const nlohmann::ordered_json& value) {
    std::string script = "window.__tarnu.__settle([" + std::to_string(id) + (ok ? ",true," : ",false,");
    script.reserve(script.size() + common::estimated_json_size(value) + 8);
    common::append_json(script, value);
    script += "])";
    return script;
  }

  void run_in_page(std::uint64_t generation, std::uint64_t id, const std::string& script) {
    if (!view || generation != page_generation) return;  // the page that asked is gone
    run_script(view, script, fmt::format("the reply to call {}", id));
  }

  // The id of a call posted as a value instead of JSON text ({id: 5, ...} itself), so that it
  // can be refused; only the top-level "id" is looked at, nothing is copied.
  static std::optional<std::uint64_t> id_of_posted_value(JSCValue* value) {
    if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return std::nullopt;
    JSCValue* id = jsc_value_object_get_property(value, "id");
    std::optional<std::uint64_t> out;
    if (id && jsc_value_is_number(id)) {
      double n = jsc_value_to_double(id);
      if (n >= 0 && n <= 9007199254740992.0 && n == static_cast<double>(static_cast<std::uint64_t>(n)))
        out = static_cast<std::uint64_t>(n);
    }
    if (id) g_object_unref(id);
    return out;
  }

  // The length of a string the page posted, in UTF-16 code units, and its first `units` of them
  // as UTF-8: read without copying the rest. Its UTF-8 bytes are at least as many as its units.
  static std::size_t posted_length(JSCValue* posted) {
    JSCValue* length = jsc_value_object_get_property(posted, "length");
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    return units > 0 ? static_cast<std::size_t>(units) : 0;
  }
  static std::string posted_head(JSCValue* posted, std::size_t units) {
    JSCValue* head = jsc_value_object_invoke_method(posted, "slice", G_TYPE_INT, 0, G_TYPE_INT, static_cast<int>(units),
                                                    G_TYPE_NONE);
    std::string out;
    if (head && jsc_value_is_string(head)) {
      char* raw = jsc_value_to_string(head);
      out = raw ? raw : "";
      g_free(raw);
    }
    if (head) g_object_unref(head);
    return out;
  }

  // The key and the start of the message after it: enough for the id and the command name.
  static constexpr std::size_t kHeadUnits = 1024;

  // A message's text (UTF-8) in the buffer the engine made for it, past the bridge key.
  struct MessageText {
    std::shared_ptr<GBytes> bytes;
    std::string_view text;
  };

  // What the app's top frame posted. Its bridge puts the bridge key before a text, and posts
  // [key, value] for anything else.
  struct TopFramePost {
    bool from_top_frame = false;
    std::optional<MessageText> text;    // a message within its command's limit
    std::optional<BridgeCall> refused;  // a call refused unread
    bool oversized_without_id = false;  // past its limit, and no id to answer
  };
  TopFramePost top_frame_post(JSCValue* posted) const {
    TopFramePost out;
    const std::string& key = bridge_key();
    if (jsc_value_is_string(posted)) {
      // A message's text is copied out of the engine only once its length is known to be within
      // its command's limit: a larger one costs the window its head alone.
      const std::string head = posted_head(posted, key.size() + kHeadUnits);
      auto head_text = strip_bridge_key(head, key);
      if (!head_text) return out;
      out.from_top_frame = true;
      const std::size_t units = posted_length(posted);
      SizeCheck size = router->check_size(*head_text, units > key.size() ? units - key.size() : 0);
      if (size.fits) {
        std::shared_ptr<GBytes> bytes(jsc_value_to_string_as_bytes(posted), [](GBytes* b) {
          if (b) g_bytes_unref(b);
        });
        gsize n = 0;
        const void* data = bytes ? g_bytes_get_data(bytes.get(), &n) : nullptr;
        std::string_view all(data ? static_cast<const char*>(data) : "", data ? n : 0);
        if (auto text = strip_bridge_key(all, key)) {
          size = router->check_size(*head_text, text->size());
          if (size.fits) out.text = MessageText{std::move(bytes), *text};
        }
      }
      if (!size.fits) {
        out.refused = std::move(size.refused);
        out.oversized_without_id = !out.refused;
      }
    } else if (jsc_value_is_array(posted)) {
      JSCValue* k = jsc_value_object_get_property_at_index(posted, 0);
      if (k && jsc_value_is_string(k)) {
        char* raw = jsc_value_to_string(k);
        std::string_view given = raw ? raw : "";
        if (given.size() == key.size() && strip_bridge_key(given, key)) {
          out.from_top_frame = true;
          JSCValue* value = jsc_value_object_get_property_at_index(posted, 1);
          if (auto id = value ? id_of_posted_value(value) : std::nullopt) {
            out.refused.emplace();
            out.refused->id = *id;
            out.refused->refusal = "a call must be posted as JSON text";
          }
          if (value) g_object_unref(value);
        }
        g_free(raw);
      }
      if (k) g_object_unref(k);
    }
    return out;
  }

  // Where and when a message came: the page it came from, as it was then.
  struct Arrival {
    std::uint64_t generation = 0;
    std::string origin;
  };

  // Routes a call of the page, on the main loop, in the order the page made them.
  void route_call(std::optional<BridgeCall> call, const Arrival& at) {
    if (!call) {
      TLOG_WARN(core::log::kMain, "malformed call from the page dropped");
      return;
    }
    if (!call->refusal.empty())
      TLOG_WARN(core::log::kMain, "call {} from the page refused: {}", call->id,
                common::truncate_chars(call->refusal, 200));
    auto app_handle = app;
    std::uint64_t generation = at.generation;
    std::uint64_t id = call->id;
    core::Reply answer = [weak = self_ref, app_handle, generation, id](bool ok, nlohmann::ordered_json v) {
      // The page's engine cannot read a literal nested a few thousand deep: such a reply
      // would leave the call unanswered, so it is rejected instead.
      if (common::nested_deeper_than(v)) {
        TLOG_WARN(core::log::kMain, "the reply to call {} is nested deeper than {} levels; the call is rejected", id,
                  common::kMaxJsonDepth);
        ok = false;
        v = fmt::format("the reply is nested deeper than {} levels", common::kMaxJsonDepth);
      }
      // Encoded on the answering thread (a worker for async commands), not on the main loop.
      std::string script = settle_script(id, ok, v);
      app_handle->main_queue().post([weak, generation, id, script = std::move(script)] {
        if (auto host = weak.lock()) host->run_in_page(generation, id, script);
      });
    };
    call->window_label = window_config->label;
    call->origin = at.origin;
    router->route(std::move(*call), answer);
  }

  // Reads a message's text as a call (or takes the call it was refused as unread) and routes it:
  // here when it is short and nothing waits before it, else on the reader after the messages
  // before it.
  void read_and_route(MessageText message, std::optional<BridgeCall> refused, const Arrival& at) {
    if (waiting == 0 && (refused || message.text.size() <= kReadHereBytes)) {
      route_call(refused ? std::move(refused) : router->read_call(message.text), at);
      return;
    }
    if (!refused && waiting_bytes + message.text.size() > kMaxWaitingBytes) {
      CallHead head = read_call_head(message.text);
      if (!head.id) {
        TLOG_WARN(core::log::kMain,
                  "a call of {} bytes from the page dropped: the calls before it still wait to be read",
                  message.text.size());
        return;
      }
      refused.emplace();
      refused->id = *head.id;
      refused->command = head.command.value_or("");
      refused->refusal = "the call is refused: the calls before it still wait to be read";
      message = MessageText();
    }
    const std::size_t bytes = message.text.size();
    ++waiting;
    waiting_bytes += bytes;
    // The reader holds what reading takes, not the host: a message read after the host is gone
    // is dropped on the main loop.
    auto read = [weak = self_ref, reading = router, app_handle = app, message = std::move(message),
                 refused = std::move(refused), at, bytes]() mutable {
      std::optional<BridgeCall> call = refused ? std::move(refused) : reading->read_call(message.text);
      message = MessageText();
      app_handle->main_queue().post([weak, call = std::move(call), at, bytes]() mutable {
        auto host = weak.lock();
        if (!host) return;
        --host->waiting;
        host->waiting_bytes -= bytes;
        host->route_call(std::move(call), at);
      });
    };
    try {
      reader.submit(0, std::move(read));
    } catch (const std::exception& e) {
      --waiting;
      waiting_bytes -= bytes;
      TLOG_ERROR(core::log::kMain, "a call from the page dropped: no thread to read it: {}", e.what());
    }
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    auto impl = from(p);
    if (!impl) return;
    TopFramePost posted = impl->top_frame_post(webkit_javascript_result_get_js_value(result));
    if (!posted.from_top_frame) {
      // A subframe (a sandboxed one, say) reaches the same handler: it may call nothing, and
      // gets no answer, since its id could be one the top frame waits on.
      TLOG_WARN(core::log::kMain, "a message to the bridge from a frame other than the app's top frame was refused");
      return;
    }
    if (posted.oversized_without_id) {
      TLOG_WARN(core::log::kMain,
                "a call from the page larger than its limit, without an id before its arguments, dropped");
      return;
    }
    if (!posted.text && !posted.refused) {
      TLOG_WARN(core::log::kMain, "malformed call from the page dropped");
      return;
    }
    Arrival at{impl->page_generation, origin_of(webkit_web_view_get_uri(impl->view))};
    impl->read_and_route(posted.text ? std::move(*posted.text) : MessageText(), std::move(posted.refused), at);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer p) {
    auto impl = from(p);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!impl || origin_of(uri) != kAppOrigin) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse r;
    try {
      r = serve_asset(impl->context.assets, path ? path : "", impl->context.config.csp);
    } catch (const std::exception& e) {
      TLOG_ERROR(core::log::kMain, "cannot serve {}: {}", uri, e.what());
      r.status = 500;
      r.content_type = "text/plain";
      r.body = "internal error";
    }
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream,
                                                                       static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer p) {
    auto impl = from(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The window only ever shows our own page; anything else is refused, not loaded.
      if (!impl || (origin_of(uri) != impl->context.app_origin && g_strcmp0(uri, "about:blank") != 0)) {
        TLOG_WARN(core::log::kMain, "navigation refused: {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto impl = from(p);
    // A new document has none of the old one's listeners or store handles.
    if (impl && event == WEBKIT_LOAD_COMMITTED) {
      ++impl->page_generation;
      impl->events->clear();
      impl->resources->clear();
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto impl = from(p);
    if (!impl || !impl->self || !impl->options.timer_running) return FALSE;
    return guard_close_while_running(*impl->self, impl->window_config->label, *impl->options.timer_running, *impl->app)
               ? TRUE
               : FALSE;
  }

  // A fixed-size window stays at its size whoever asks otherwise (the page's resizeTo, an
  // automation session, a window manager that ignores the size hints).
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer p) {
    auto impl = from(p);
    if (!impl) return FALSE;
    const WindowConfig& wc = *impl->window_config;
    if (!wc.resizable && (event->width != wc.width || event->height != wc.height))
      gtk_window_resize(GTK_WINDOW(widget), wc.width, wc.height);
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer p) {
    auto impl = from(p);
    if (!impl) return;
    impl->window = nullptr;
    impl->view = nullptr;
    // Closing the last window ends the program with 0 unless an exit code was asked for.
    if (!impl->quitting.load()) impl->request_exit(0);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer p) {
    auto impl = from(p);
    return impl ? impl->view : nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto impl = from(p);
    if (!impl) return;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, build::kPackageName);
    webkit_application_info_set_version(info, build::kVersionMajor, build::kVersionMinor, build::kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    impl->connect(session, "create-web-view", G_CALLBACK(on_create_web_view));
  }

  // The read-only window and web view queries the capability grants: sizes and positions in
  // physical pixels, states, monitors. Nothing here moves, resizes or closes anything.
  void register_window_queries(core::CommandTable& t) {
    // The host as a command finds it; a command that comes after it is gone finds no window.
    auto impl = [weak = self_ref] {
      auto host = weak.lock();
      if (!host) throw core::CommandError("window not found");
      return host;
    };
    auto window_of = [impl](const core::Args& a) -> GtkWidget* {
      std::string label = a.opt_text("label").value_or(impl()->window_config->label);
      if (!impl()->window || label != impl()->window_config->label) throw core::CommandError("window not found");
      return impl()->window;
    };
    auto scale = [](GtkWidget* w) { return gtk_widget_get_scale_factor(w); };
    auto size_of = [](int w, int h) { return json{{"width", w}, {"height", h}}; };
    auto pos_of = [](int x, int y) { return json{{"x", x}, {"y", y}}; };
    auto monitor_json = [](GdkMonitor* m) -> json {
      if (!m) return nullptr;
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      int sf = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      return json{{"name", model ? json(model) : json(nullptr)},
                  {"size", {{"width", g.width * sf}, {"height", g.height * sf}}},
                  {"position", {{"x", g.x * sf}, {"y", g.y * sf}}},
                  {"scaleFactor", sf}};
    };
    auto state_has = [](GtkWidget* w, GdkWindowState flag) {
      GdkWindow* gw = gtk_widget_get_window(w);
      return gw && (gdk_window_get_state(gw) & flag) != 0;
    };
    auto add = [&t](const char* name, core::Handler h) {
      t.add(std::string("plugin:window|") + name, core::Mode::Sync, std::move(h));
    };
    add("inner_size", [impl, scale, size_of](const core::Args&, core::CommandContext&) -> json {
      if (!impl()->view) throw core::CommandError("window not found");
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(impl()->view), &a);
      int sf = scale(GTK_WIDGET(impl()->view));
      return size_of(a.width * sf, a.height * sf);
    });
    add("outer_size", [window_of, scale, size_of](const core::Args& a, core::CommandContext&) -> json {
      GtkWidget* w = window_of(a);
      GdkRectangle r{0, 0, 0, 0};
      if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_get_frame_extents(gw, &r);
      return size_of(r.width * scale(w), r.height * scale(w));
    });
    add("inner_position", [window_of, scale, pos_of](const core::Args& a, core::CommandContext&) -> json {
      GtkWidget* w = window_of(a);
      int x = 0, y = 0;
      if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_get_origin(gw, &x, &y);
      return pos_of(x * scale(w), y * scale(w));
    });
    add("outer_position", [window_of, scale, pos_of](const core::Args& a, core::CommandContext&) -> json {
      GtkWidget* w = window_of(a);
      GdkRectangle r{0, 0, 0, 0};
      if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_get_frame_extents(gw, &r);
      return pos_of(r.x * scale(w), r.y * scale(w));
    });
    add("scale_factor",
        [window_of, scale](const core::Args& a, core::CommandContext&) -> json { return scale(window_of(a)); });
    add("title", [window_of](const core::Args& a, core::CommandContext&) -> json {
      const char* title = gtk_window_get_title(GTK_WINDOW(window_of(a)));
      return title ? title : "";
    });
    add("is_visible", [window_of](const core::Args& a, core::CommandContext&) -> json {
      return gtk_widget_get_visible(window_of(a)) != 0;
    });
    add("is_focused", [window_of](const core::Args& a, core::CommandContext&) -> json {
      return gtk_window_is_active(GTK_WINDOW(window_of(a))) != 0;
    });
    add("is_enabled", [window_of](const core::Args& a, core::CommandContext&) -> json {
      return gtk_widget_is_sensitive(window_of(a)) != 0;
    });
    add("is_resizable", [window_of](const core::Args& a, core::CommandContext&) -> json {
      return gtk_window_get_resizable(GTK_WINDOW(window_of(a))) != 0;
    });
    add("is_decorated", [window_of](const core::Args& a, core::CommandContext&) -> json {
      return gtk_window_get_decorated(GTK_WINDOW(window_of(a))) != 0;
    });
    add("is_always_on_top", [window_of, impl](const core::Args& a, core::CommandContext&) -> json {
      window_of(a);
      return impl()->window_config->always_on_top;
    });
    for (const char* name : {"is_maximizable", "is_minimizable", "is_closable"})
      add(name, [window_of](const core::Args& a, core::CommandContext&) -> json {
        window_of(a);
        return true;
      });
    add("is_fullscreen", [window_of, state_has](const core::Args& a, core::CommandContext&) -> json {
      return state_has(window_of(a), GDK_WINDOW_STATE_FULLSCREEN);
    });
    add("is_maximized", [window_of, state_has](const core::Args& a, core::CommandContext&) -> json {
      return state_has(window_of(a), GDK_WINDOW_STATE_MAXIMIZED);
    });
    add("is_minimized", [window_of, state_has](const core::Args& a, core::CommandContext&) -> json {
      return state_has(window_of(a), GDK_WINDOW_STATE_ICONIFIED);
    });
    add("theme", [](const core::Args&, core::CommandContext&) -> json { return "light"; });
    add("get_all_windows", [impl](const core::Args&, core::CommandContext&) -> json {
      return json::array({impl()->window_config->label});
    });
    add("available_monitors", [monitor_json](const core::Args&, core::CommandContext&) -> json {
      json out = json::array();
      if (GdkDisplay* d = gdk_display_get_default())
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
          out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
      return out;
    });
    add("primary_monitor", [monitor_json](const core::Args&, core::CommandContext&) -> json {
      GdkDisplay* d = gdk_display_get_default();
      return d ? monitor_json(gdk_display_get_primary_monitor(d)) : json(nullptr);
    });
    add("current_monitor", [window_of, monitor_json](const core::Args& a, core::CommandContext&) -> json {
      GtkWidget* w = window_of(a);
      GdkWindow* gw = gtk_widget_get_window(w);
      GdkDisplay* d = gdk_display_get_default();
      return gw && d ? monitor_json(gdk_display_get_monitor_at_window(d, gw)) : json(nullptr);
    });
    t.add("plugin:webview|get_all_webviews", core::Mode::Sync,
          [impl](const core::Args&, core::CommandContext&) -> json {
            return json::array(
                {{{"label", impl()->window_config->label}, {"windowLabel", impl()->window_config->label}}});
          });
    t.add("plugin:webview|webview_size", core::Mode::Sync,
          [impl, scale, size_of](const core::Args&, core::CommandContext&) -> json {
            if (!impl()->view) throw core::CommandError("webview not found");
            GtkAllocation a;
            gtk_widget_get_allocation(GTK_WIDGET(impl()->view), &a);
            int sf = scale(GTK_WIDGET(impl()->view));
            return size_of(a.width * sf, a.height * sf);
          });
    t.add("plugin:webview|webview_position", core::Mode::Sync,
          [pos_of](const core::Args&, core::CommandContext&) -> json { return pos_of(0, 0); });
    register_window_extras(t,
                           {window_of, [impl] { return impl()->view; }, monitor_json, impl()->window_config->devtools});
  }

  // The engine's context: the page's storage in `site`, the app:// scheme served from the
  // embedded assets, and automation in test builds that ask for it.
  void make_web_context(const host_steps::SiteFolders& site) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", site.data.c_str(), "base-cache-directory", site.cache.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page and no browsing: the smallest caches will do.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, kAppScheme, &Impl::on_scheme, handle(), &Impl::free_handle);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      connect(web_context, "automation-started", G_CALLBACK(&Impl::on_automation_started));
    }
  }

  // The bridge: its message handler, and its script in every page of the app origin (with the
  // benchmark's script after it, when asked for).
  void add_page_scripts() {
    content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, kBridgeHandlerName);
    connect(content, (std::string("script-message-received::") + kBridgeHandlerName).c_str(),
            G_CALLBACK(&Impl::on_message));
    const std::string allowed = host_steps::bridge_injection_pattern(context.app_origin);
    const char* allow[] = {allowed.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
#if TARNU_TEST_BUILD
    if (options.bench) {
      WebKitUserScript* bench = webkit_user_script_new(build::kBenchPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
      webkit_user_content_manager_add_script(content, bench);
      webkit_user_script_unref(bench);
    }
#endif
  }

  // The web view with its settings, and its policy and load handlers.
  void make_web_view(const WindowConfig& wc) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, wc.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // No accelerated compositing: for one small window that mostly stands still it only adds
    // cost. Without a GPU (virtual machines, X servers without GL) WebKit would composite through
    // OpenGL rendered in software: a redraw of the clock costs twice the CPU, and the web process
    // holds some 60 MiB more for it. The pages draw the same without it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#if TARNU_TEST_BUILD
    if (options.bench) {
      // The benchmark runs its baseline page with the same setting.
      std::printf("{\"bench\":\"compositing\",\"value\":\"never\"}\n");
      std::fflush(stdout);
    }
#endif
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy));
    connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed));
  }

  // The window around the view, as the configuration describes it: title, sizes and their
  // bounds, the window manager's hints, the icon, and its close, destroy and resize handlers.
  void make_window(const WindowConfig& wc) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window);
    gtk_window_set_title(win, wc.title.c_str());
    gtk_window_set_default_size(win, wc.width, wc.height);
    gtk_widget_set_size_request(GTK_WIDGET(view), wc.width, wc.height);
    GdkGeometry hints{};
    int mask = 0;
    if (wc.min_width > 0 && wc.min_height > 0) {
      hints.min_width = wc.min_width;
      hints.min_height = wc.min_height;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (wc.max_width > 0 && wc.max_height > 0) {
      hints.max_width = wc.max_width;
      hints.max_height = wc.max_height;
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(win, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(win, wc.resizable);
    gtk_window_set_keep_above(win, wc.always_on_top);
    gtk_window_set_decorated(win, wc.decorations);
    gtk_window_set_accept_focus(win, TRUE);
    gtk_window_set_focus_on_map(win, wc.focus);
    constexpr int kIconRowBytes = kWindowIconSize * kWindowIconPixelBytes;
    if (context.window_icon_rgba.size() == static_cast<std::size_t>(kIconRowBytes * kWindowIconSize)) {
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 kWindowIconSize, kWindowIconSize, kIconRowBytes, nullptr, nullptr);
      GdkPixbuf* copy = gdk_pixbuf_copy(icon);
      gtk_window_set_icon(win, copy);
      g_object_unref(copy);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    connect(window, "delete-event", G_CALLBACK(&Impl::on_delete));
    connect(window, "destroy", G_CALLBACK(&Impl::on_destroy));
    connect(window, "configure-event", G_CALLBACK(&Impl::on_configure));
  }

  // Replies and events: one FIFO queue, drained on this loop.
  void drain_main_queue_on_loop() {
    loop = g_main_loop_new(nullptr, FALSE);
    app->main_queue().set_waker([weak = self_ref] {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            if (auto impl = from(p)) impl->app->main_queue().drain();
            return G_SOURCE_REMOVE;
          },
          new std::weak_ptr<Impl>(weak), &Impl::free_handle);
    });
  }

  // The set-up hook, once the window exists.
  void run_setup_hook(const WindowConfig& wc) {
    if (wc.center) {
      if (auto error = center_main_window(*self)) throw std::runtime_error(*error);
    } else if (!self->has_window(kMainWindowLabel)) {
      throw std::runtime_error("Failed to get main window");
    }
  }

  // Once the loop has ended: nothing more is posted to it, and the window goes.
  void close_window() {
    app->main_queue().set_waker({});
    if (window) {
      GtkWidget* w = window;
      window = nullptr;
      view = nullptr;
      gtk_widget_destroy(w);
    }
  }

  void restart() {
    TLOG_INFO(core::log::kMain, "restarting");
    restart_requested = true;
    request_exit(0);
  }
};

WebviewHost::WebviewHost(const AppContext& context, std::shared_ptr<core::AppHandle> app, core::AppState state,
                         std::shared_ptr<const core::CommandTable> commands, HostOptions options)
    : impl_(std::make_shared<Impl>(context)) {
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  Impl& d = *impl_;
  d.self = this;
  d.self_ref = impl_;
  d.app = std::move(app);
  d.state = std::move(state);
  d.options = std::move(options);
  if (context.config.windows.empty()) throw std::runtime_error("the configuration declares no window");
  d.window_config = &context.config.windows.front();

  PluginEnv env;
  env.app = d.app;
  env.product_name = context.package.name;
  env.version = context.package.version;
  env.identifier = context.config.identifier;
  env.host_version = fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                 webkit_get_micro_version());
  env.capability = &context.capability;
  env.events = d.events;
  env.resources = d.resources;
  std::weak_ptr<Impl> weak = impl_;
  env.restart = [weak] {
    if (auto impl = weak.lock()) impl->restart();
  };
  if (!context.config.updater.endpoints.empty()) env.updater_endpoint = context.config.updater.endpoints.front();
  env.updater_pubkey = context.config.updater.pubkey;
  env.program = d.options.program;
  env.show_notification = d.options.show_notification;
  if (build::kTestBuild) {
    // The end-to-end suite opens links with a program of its own that records them.
    if (const char* opener = std::getenv("TARNU_TEST_OPENER"); opener && *opener) env.opener_program = opener;
    // The end-to-end suite serves and signs its own updates.
    if (const char* e = std::getenv("TARNU_TEST_UPDATER_ENDPOINT"); e && *e) env.updater_endpoint = e;
    if (const char* k = std::getenv("TARNU_TEST_UPDATER_PUBKEY"); k && *k) env.updater_pubkey = k;
  }
  auto plugins = std::make_shared<core::CommandTable>();
  register_plugin_commands(*plugins, env);
  d.register_window_queries(*plugins);
  auto capability = std::make_shared<const Capability>(context.capability);
  d.router = std::make_shared<const Router>(capability, std::move(commands), plugins, d.state, d.app,
                                            context.app_origin);

  d.app->set_event_sink([weak](const std::string& event, const nlohmann::json& payload) {
    if (auto impl = weak.lock()) impl->deliver_event(event, payload);
  });
  d.app->set_exit([weak](int code) {
    if (auto impl = weak.lock()) impl->request_exit(code);
  });
}

WebviewHost::~WebviewHost() {
  Impl& d = *impl_;
  // A callback that still finds the Impl (one running on another thread while this ends) must
  // not reach this object through it.
  d.self = nullptr;
  d.app->set_event_sink({});
  d.app->set_exit({});
  d.app->main_queue().set_waker({});
  if (d.window) gtk_widget_destroy(d.window);
  if (d.content) g_object_unref(d.content);
  if (d.web_context) g_object_unref(d.web_context);
  if (d.loop) g_main_loop_unref(d.loop);
}

int WebviewHost::run() {
  Impl& d = *impl_;
  const WindowConfig& wc = *d.window_config;
  d.make_web_context(host_steps::make_site_folders(d.app->app_data_dir()));
  d.add_page_scripts();
  d.make_web_view(wc);
  d.make_window(wc);
  d.drain_main_queue_on_loop();
  d.run_setup_hook(wc);
  webkit_web_view_load_uri(d.view,
                           host_steps::start_page_url(d.context.app_origin, wc.url, d.context.config.dev_url).c_str());
  if (wc.visible) gtk_widget_show_all(d.window);
  g_main_loop_run(d.loop);
  d.close_window();
  return d.exit_code.load();
}

bool WebviewHost::restart_requested() const { return impl_->restart_requested; }

bool WebviewHost::has_window(const std::string& label) const {
  return impl_->window != nullptr && impl_->window_config && label == impl_->window_config->label;
}

std::vector<MonitorSize> WebviewHost::available_monitors() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) throw std::runtime_error("no display");
  std::vector<MonitorSize> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle geo;
    gdk_monitor_get_geometry(m, &geo);
    int scale = gdk_monitor_get_scale_factor(m);
    MonitorSize info;
    if (const char* model = gdk_monitor_get_model(m); model && *model) info.name = model;
    info.width = geo.width * scale;
    info.height = geo.height * scale;
    out.push_back(std::move(info));
  }
  return out;
}

void WebviewHost::center(const std::string& label) {
  if (!has_window(label)) throw std::runtime_error("no such window");
  GdkDisplay* display = gdk_display_get_default();
  if (!display) throw std::runtime_error("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) throw std::runtime_error("no monitor");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const WindowConfig& wc = *impl_->window_config;
  gtk_window_move(GTK_WINDOW(impl_->window), area.x + (area.width - wc.width) / 2,
                  area.y + (area.height - wc.height) / 2);
}

void WebviewHost::focus(const std::string& label) {
  if (!has_window(label)) throw std::runtime_error("no such window");
  // Only the keyboard focus is asked for: a hidden window is not shown, and nothing here
  // restores a minimised one (presenting the window would do both).
  GdkWindow* w = gtk_widget_get_window(impl_->window);
  if (!w || !gtk_widget_get_visible(impl_->window)) throw std::runtime_error("the window is not shown");
  gdk_window_focus(w, GDK_CURRENT_TIME);
}

}  // namespace tarnu::platform
