#!/usr/bin/python3
"""A desktop notification server for tests: owns org.freedesktop.Notifications on the
session bus and appends every Notify call to a file as one JSON line (its id, application,
icon, summary, body, actions as key and label, and the desktop-entry and image-path hints). A test presses a
notification's button through app.skiffly.test.Press(id, action key), which the server
announces as the service does, with the signal ActionInvoked. Prints "ready" once the name is
owned."""
import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="app.skiffly.test">
    <method name="Press"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def main():
    log_path = sys.argv[1]
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    loop = GLib.MainLoop()
    next_id = [0]

    def on_call(conn, _sender, path, _iface, method, params, invocation):
        if method == "Notify":
            app, _replaces, icon, summary, body, actions, hints, _timeout = params.unpack()
            next_id[0] += 1
            shown = {
                "id": next_id[0],
                "app": app,
                "icon": icon,
                "summary": summary,
                "body": body,
                "actions": [list(pair) for pair in zip(actions[::2], actions[1::2])],
                "desktopEntry": hints.get("desktop-entry", ""),
                "image": hints.get("image-path", ""),
            }
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(shown) + "\n")
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        elif method == "Press":
            conn.emit_signal(None, path, "org.freedesktop.Notifications", "ActionInvoked",
                             GLib.Variant("(us)", params.unpack()))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "skiffly", "1", "1.2")))
        else:
            invocation.return_value(None)

    def on_bus(conn, _name):
        for interface in node.interfaces:
            conn.register_object("/org/freedesktop/Notifications", interface, on_call, None, None)

    def on_name(_conn, _name):
        print("ready", flush=True)

    def on_lost(_conn, _name):
        print("could not own org.freedesktop.Notifications", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(
        Gio.BusType.SESSION,
        "org.freedesktop.Notifications",
        Gio.BusNameOwnerFlags.NONE,
        on_bus,
        on_name,
        on_lost,
    )
    loop.run()


if __name__ == "__main__":
    main()
