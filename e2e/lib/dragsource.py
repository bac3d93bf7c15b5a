#!/usr/bin/python3
"""A small GTK window that offers files for dragging, as a file manager does (text/uri-list).
Usage: dragsource.py X Y PATH... The window (200x120, titled "skiffly drag source") appears at
X,Y; pressing on it and moving starts a drag of every PATH. Prints "ready" once shown and
"drag ended" when a drag ends ("drag failed" before it when nobody took the drop)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    x, y = int(sys.argv[1]), int(sys.argv[2])
    uris = [Gio.File.new_for_path(path).get_uri() for path in sys.argv[3:]]

    window = Gtk.Window(title="skiffly drag source")
    window.set_default_size(200, 120)
    window.move(x, y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label=f"{len(uris)} item(s)"))
    window.add(box)

    targets = Gtk.TargetList.new([])
    targets.add_uri_targets(0)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_set_target_list(targets)
    box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))

    box.connect("drag-failed", lambda *_: print("drag failed", flush=True) or False)
    box.connect("drag-end", lambda *_: print("drag ended", flush=True))
    window.connect("destroy", Gtk.main_quit)
    window.connect("map-event", lambda *_: print("ready", flush=True) or False)
    window.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
