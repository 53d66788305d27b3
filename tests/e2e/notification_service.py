#!/usr/bin/env python3
"""A recording desktop notification service for the end-to-end tests.

Owns org.freedesktop.Notifications on the session bus and prints one JSON line per event on
stdout: {"ready": true} once the name is owned, then {"notify": {...}} for every Notify call.
Options: --caps a,b,c (the GetCapabilities answer), --fail TEXT (Notify answers with that
D-Bus error message instead of an id).
"""
import argparse
import json
import signal
import sys

from gi.repository import Gio, GLib

INTERFACE = """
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
</node>
"""


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def hint_value(v):
    # String hints as they are; others in GVariant's printed form.
    return v.get_string() if v.get_type_string() == "s" else v.print_(False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--caps", default="body")
    parser.add_argument("--fail", default="")
    opts = parser.parse_args()
    caps = [c for c in opts.caps.split(",") if c]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    loop = GLib.MainLoop()
    next_id = [0]

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e-recorder", "tarnu-tests", "1.0", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, _, timeout = params.unpack()
            hints_variant = params.get_child_value(6)
            hints = {}
            for i in range(hints_variant.n_children()):
                entry = hints_variant.get_child_value(i)
                key = entry.get_child_value(0).get_string()
                hints[key] = hint_value(entry.get_child_value(1).get_variant())
            emit({"notify": {
                "app_name": app_name, "replaces_id": replaces_id, "app_icon": app_icon, "summary": summary,
                "body": body, "actions": list(actions), "hints": hints, "timeout": timeout,
            }})
            if opts.fail:
                invocation.return_dbus_error("org.freedesktop.Notifications.Error.Refused", opts.fail)
            else:
                next_id[0] += 1
                invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        emit({"ready": True})

    def on_lost(conn, name):
        emit({"lost": True})
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     on_bus, on_name, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
