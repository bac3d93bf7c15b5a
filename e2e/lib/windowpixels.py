#!/usr/bin/python3
"""Reads pixels, alpha included, from the X window of a process. Usage:
windowpixels.py PID WIDTH HEIGHT X,Y [X,Y ...]. Finds the mapped top-level window of that size
whose _NET_WM_PID is PID and reads each point with XGetImage on the window itself: the server
keeps a 32-bit window under a 24-bit root in an offscreen pixmap of its own, so the image holds
the window's ARGB contents rather than what the screen shows. Prints JSON: the window's id,
depth and visual masks, each point's pixel split into alpha, red, green and blue, and the
window's icons (_NET_WM_ICON) as width, height and ARGB pixels. Exit 0 on
success, 3 when the process has no such window (yet), 2 on bad use, 1 on X errors."""
import ctypes
import json
import sys

x11 = ctypes.CDLL("libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)
Z_PIXMAP = 2
IS_VIEWABLE = 2
XA_CARDINAL = 6
SUCCESS = 0


class Visual(ctypes.Structure):
    _fields_ = [
        ("ext_data", ctypes.c_void_p),
        ("visualid", ctypes.c_ulong),
        ("c_class", ctypes.c_int),
        ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
        ("bits_per_rgb", ctypes.c_int),
        ("map_entries", ctypes.c_int),
    ]


class WindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("border_width", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("visual", ctypes.POINTER(Visual)),
        ("root", Window),
        ("c_class", ctypes.c_int),
        ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int),
        ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong),
        ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int),
        ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long),
        ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(WindowAttributes)]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
    ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
x11_errors = []


@ERROR_HANDLER
def on_error(_display, _event):
    # A window may go away between listing and reading it; such a window is skipped.
    x11_errors.append(True)
    return 0


x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
x11.XSetErrorHandler(on_error)


def children_of(display, window):
    root, parent = Window(), Window()
    children = ctypes.POINTER(Window)()
    count = ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count)):
        return []
    found = [children[i] for i in range(count.value)]
    if children:
        x11.XFree(children)
    return found


def pid_of(display, window, net_wm_pid):
    kind, size_format = Atom(), ctypes.c_int()
    items, remaining = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    status = x11.XGetWindowProperty(display, window, net_wm_pid, 0, 1, 0, XA_CARDINAL,
                                    ctypes.byref(kind), ctypes.byref(size_format),
                                    ctypes.byref(items), ctypes.byref(remaining),
                                    ctypes.byref(data))
    if status != SUCCESS or not data.value:
        return None
    try:
        if kind.value != XA_CARDINAL or size_format.value != 32 or items.value != 1:
            return None
        # Format 32 properties come back as C longs.
        return ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0]
    finally:
        x11.XFree(data)


def icons_of(display, window):
    """The window's _NET_WM_ICON images as (width, height, [ARGB, ...]), in the order set."""
    net_wm_icon = x11.XInternAtom(display, b"_NET_WM_ICON", 0)
    kind, size_format = Atom(), ctypes.c_int()
    items, remaining = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    status = x11.XGetWindowProperty(display, window, net_wm_icon, 0, 1 << 22, 0, XA_CARDINAL,
                                    ctypes.byref(kind), ctypes.byref(size_format),
                                    ctypes.byref(items), ctypes.byref(remaining),
                                    ctypes.byref(data))
    if status != SUCCESS or not data.value:
        return []
    try:
        if kind.value != XA_CARDINAL or size_format.value != 32:
            return []
        values = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))
        icons, at = [], 0
        while at + 2 <= items.value:
            width, height = values[at], values[at + 1]
            end = at + 2 + width * height
            if end > items.value:
                break
            icons.append((width, height, [values[i] & 0xFFFFFFFF for i in range(at + 2, end)]))
            at = end
        return icons
    finally:
        x11.XFree(data)


def find_window(display, pid, width, height):
    net_wm_pid = x11.XInternAtom(display, b"_NET_WM_PID", 0)
    for window in children_of(display, x11.XDefaultRootWindow(display)):
        attributes = WindowAttributes()
        if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue
        if (attributes.map_state == IS_VIEWABLE and attributes.width == width
                and attributes.height == height and pid_of(display, window, net_wm_pid) == pid):
            return window, attributes
    return None, None


def split(pixel, visual):
    def channel(mask):
        if not mask:
            return None
        shift = (mask & -mask).bit_length() - 1
        return (pixel & mask) >> shift

    alpha_mask = 0xFFFFFFFF & ~(visual.red_mask | visual.green_mask | visual.blue_mask)
    return {
        "pixel": pixel,
        "alpha": channel(alpha_mask),
        "red": channel(visual.red_mask),
        "green": channel(visual.green_mask),
        "blue": channel(visual.blue_mask),
    }


def main():
    try:
        pid, width, height = (int(arg) for arg in sys.argv[1:4])
        points = [tuple(int(v) for v in arg.split(",")) for arg in sys.argv[4:]]
        if not points or any(len(point) != 2 for point in points):
            raise ValueError
    except ValueError:
        print(__doc__, file=sys.stderr)
        return 2

    display = x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    try:
        window, attributes = find_window(display, pid, width, height)
        if window is None:
            return 3
        visual = attributes.visual.contents
        pixels = []
        for x, y in points:
            image = x11.XGetImage(display, window, x, y, 1, 1, ALL_PLANES, Z_PIXMAP)
            x11.XSync(display, 0)
            if not image or x11_errors:
                print(f"cannot read the pixel at {x},{y} of window {window:#x}", file=sys.stderr)
                return 1
            try:
                pixels.append({"x": x, "y": y, **split(x11.XGetPixel(image, 0, 0), visual)})
            finally:
                x11.XDestroyImage(image)
        print(json.dumps({
            "window": window,
            "depth": attributes.depth,
            "masks": [visual.red_mask, visual.green_mask, visual.blue_mask],
            "pixels": pixels,
            "icons": [{"width": w, "height": h, "argb": argb} for w, h, argb in
                      icons_of(display, window)],
        }))
        return 0
    finally:
        x11.XCloseDisplay(display)


if __name__ == "__main__":
    sys.exit(main())
