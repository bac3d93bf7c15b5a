#!/usr/bin/python3
"""Asks a process's mapped top-level window to close, as a window manager does on its keyboard
shortcut: a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind. Usage: closewindow.py PID WIDTH
HEIGHT. Exit 0 when sent, 3 when the process has no such window mapped, 2 on bad use, 1 on X
errors."""
import ctypes
import sys

import windowpixels as wp

CLIENT_MESSAGE = 33
NO_EVENT_MASK = 0
CURRENT_TIME = 0


class ClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", wp.Window),
        ("message_type", wp.Atom),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessageEvent), ("pad", ctypes.c_long * 24)]


wp.x11.XSendEvent.argtypes = [ctypes.c_void_p, wp.Window, ctypes.c_int, ctypes.c_long,
                              ctypes.POINTER(XEvent)]


def main():
    try:
        pid, width, height = (int(arg) for arg in sys.argv[1:4])
    except ValueError:
        print(__doc__, file=sys.stderr)
        return 2
    display = wp.x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    try:
        window, _attributes = wp.find_window(display, pid, width, height)
        if window is None:
            return 3
        event = XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = wp.x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = wp.x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = CURRENT_TIME
        if not wp.x11.XSendEvent(display, window, 0, NO_EVENT_MASK, ctypes.byref(event)):
            print(f"cannot send to window {window:#x}", file=sys.stderr)
            return 1
        wp.x11.XSync(display, 0)
        return 1 if wp.x11_errors else 0
    finally:
        wp.x11.XCloseDisplay(display)


if __name__ == "__main__":
    sys.exit(main())
