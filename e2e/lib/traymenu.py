#!/usr/bin/python3
"""Finds the tray menu that a process exports over D-Bus (com.canonical.dbusmenu) and clicks
one of its items by label. Usage: traymenu.py PID LABEL. Exit 0 when clicked, 3 when the
process exports no menu with that item (yet), 2 on bad use."""
import sys

from gi.repository import Gio, GLib

MENU_INTERFACE = "com.canonical.dbusmenu"


def call(bus, name, path, interface, method, args, reply):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 2000, None).unpack()


def names_of(bus, pid):
    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "ListNames", None, "(as)")[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                         GLib.Variant("(s)", (name,)), "(u)")[0]
        except GLib.Error:
            continue
        if owner == pid:
            yield name


def menus(bus, name, path="/", depth=0):
    try:
        xml = call(bus, name, path, "org.freedesktop.DBus.Introspectable", "Introspect", None,
                   "(s)")[0]
    except GLib.Error:
        return
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    if any(i.name == MENU_INTERFACE for i in node.interfaces):
        yield path
    if depth > 8:
        return
    for child in node.nodes:
        yield from menus(bus, name, path.rstrip("/") + "/" + child.path, depth + 1)


def find_item(layout, label):
    item_id, props, children = layout
    if props.get("label", "").replace("_", "") == label:
        return item_id
    for child in children:
        found = find_item(child, label)
        if found is not None:
            return found
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    pid, label = int(sys.argv[1]), sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for name in names_of(bus, pid):
        for path in menus(bus, name):
            layout = call(bus, name, path, MENU_INTERFACE, "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")[1]
            item = find_item(layout, label)
            if item is None:
                continue
            bus.call_sync(name, path, MENU_INTERFACE, "Event",
                          GLib.Variant("(isvu)", (item, "clicked", GLib.Variant("s", ""), 0)),
                          None, Gio.DBusCallFlags.NONE, 2000, None)
            print(f"clicked {label} at {name}{path}")
            return 0
    return 3


if __name__ == "__main__":
    sys.exit(main())
