/*
 * Runs a recording notification service on the session bus from its own thread. The constructor
 * starts run(), which opens a private bus connection, exports the interface described by the
 * introspection XML, claims the well-known name and spins a private main loop. on_method handles
 * every incoming call on that thread and stores Notify calls under the mutex for calls() to copy
 * out. The constructor blocks until the loop is running or setup has failed. The destructor quits
 * the loop and joins the thread, which then unregisters the object and closes the connection.
 */
#include "support/notification_service.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace tarnu::testing {

namespace {

// The Notify argument list here must match the tuple format string that on_method passes to
// g_variant_get, or unpacking the parameters fails.
constexpr const char* kIntrospection = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/>
    </method>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  </interface>
</node>)";

// Called on the service thread for each method call; user_data is the NotificationService passed
// at registration. Any method not named below gets an UnknownMethod error.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* self = static_cast<NotificationService*>(user_data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& c : self->capabilities()) g_variant_builder_add(&b, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "tarnu-tests", "1.0", "1.2"));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    NotifyCall call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    GVariantIter *actions = nullptr, *hints = nullptr;
    // The "&s" items borrow from params, so they are copied into std::string at once. The two "as"
    // and "a{sv}" items come back as newly allocated iterators, which are freed after the loops.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions, &hints,
                  &call.timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // g_variant_iter_loop frees the previous key and value on each pass, so both are read only
    // inside the loop. A non-string hint is stored in its annotated printed form, e.g. a uint32 of
    // 5 becomes "uint32 5".
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        call.hints[key] = g_variant_get_string(value, nullptr);
      } else {
        gchar* printed = g_variant_print(value, TRUE);
        call.hints[key] = printed;
        g_free(printed);
      }
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    // The call is recorded before the reply is sent, so it is stored even when fail_with turns the
    // reply into an error.
    self->record(std::move(call));
    if (!self->fail_with().empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 self->fail_with().c_str());
    } else {
      // Every successful Notify returns notification id 7.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown");
  }
}

// Only method calls are handled; there are no property get or set callbacks.
const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {nullptr}};

}  // namespace

NotificationService::NotificationService(std::vector<std::string> capabilities, std::string fail_with,
                                         Listener listener)
    : capabilities_(std::move(capabilities)), fail_with_(std::move(fail_with)), listener_(std::move(listener)) {
  // ready_ is set either by the fail lambda or by the idle callback once the loop runs, so this
  // wait ends on both paths.
  thread_ = std::thread([this] { run(); });
  std::unique_lock lk(m_);
  cv_.wait(lk, [this] { return ready_; });
  if (!setup_error_.empty()) {
    lk.unlock();
    // A throwing constructor never runs the destructor, so the thread, which has already returned
    // after fail, is joined here.
    thread_.join();
    throw std::runtime_error("notification service: " + setup_error_);
  }
}

NotificationService::~NotificationService() {
  g_main_loop_quit(loop_);
  // The wakeup makes the loop's context iterate, so the quit is seen even when no bus traffic
  // arrives.
  g_main_context_wakeup(context_);
  thread_.join();
}

std::vector<NotifyCall> NotificationService::calls() const {
  std::lock_guard lk(m_);
  return calls_;
}

void NotificationService::record(NotifyCall call) {
  // The listener runs outside the lock, so it may call calls() without deadlocking.
  if (listener_) listener_(call);
  std::lock_guard lk(m_);
  calls_.push_back(std::move(call));
}

void NotificationService::run() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  guint registration = 0;
  // Records the message, consumes any GError, and marks ready so the constructor stops waiting and
  // throws.
  auto fail = [&](const std::string& what) {
    std::lock_guard lk(m_);
    setup_error_ = what + (error ? std::string(": ") + error->message : "");
    if (error) g_clear_error(&error);
    ready_ = true;
    cv_.notify_all();
  };

  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // A connection of its own, so that closing it releases the name for the next test.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  GDBusNodeInfo* node = nullptr;
  if (!connection_) {
    fail("no session bus (run the tests under dbus-run-session)");
  } else {
    node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    // The object is registered before the name is requested, so callers who find the name can
    // already reach the object.
    registration = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0],
                                                     &kVTable, this, nullptr, &error);
    GVariant* reply = registration ? g_dbus_connection_call_sync(
                                         connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "RequestName",
                                         g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */),
                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                                   : nullptr;
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // Only reply 1 (primary owner) is accepted. A failed call leaves result at 0, and so does a
    // missing registration.
    if (result != 1) {
      fail("could not own org.freedesktop.Notifications");
    } else {
      // Ready once the loop runs, so that a quit from the destructor cannot come before it.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<NotificationService*>(data);
            std::lock_guard lk(self->m_);
            self->ready_ = true;
            self->cv_.notify_all();
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(idle, context_);
      g_source_unref(idle);
      // Blocks until the destructor's quit; the cleanup below runs on both the success path and
      // the failure path.
      g_main_loop_run(loop_);
    }
  }

  if (registration) g_dbus_connection_unregister_object(connection_, registration);
  if (node) g_dbus_node_info_unref(node);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_context_pop_thread_default(context_);
  // The loop and context stay valid until the destructor's quit has run; freed here at the end.
  std::lock_guard lk(m_);
  // These are freed under the mutex.
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

}  // namespace tarnu::testing
