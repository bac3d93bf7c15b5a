#!/usr/bin/python3
"""Saves the mapped top-level window of a process as a PNG, alpha included. Usage:
windowshot.py PID WIDTH HEIGHT OUT.png. Exit 0 when saved, 3 when the process has no such
window mapped, 2 on bad use, 1 on X errors."""
import struct
import sys
import zlib

import windowpixels as wp


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main():
    try:
        pid, width, height = (int(arg) for arg in sys.argv[1:4])
        out = sys.argv[4]
    except (ValueError, IndexError):
        print(__doc__, file=sys.stderr)
        return 2
    display = wp.x11.XOpenDisplay(None)
    if not display:
        print("cannot open the display", file=sys.stderr)
        return 1
    try:
        window, attributes = wp.find_window(display, pid, width, height)
        if window is None:
            return 3
        visual = attributes.visual.contents
        image = wp.x11.XGetImage(display, window, 0, 0, width, height, wp.ALL_PLANES, wp.Z_PIXMAP)
        wp.x11.XSync(display, 0)
        if not image or wp.x11_errors:
            print(f"cannot read window {window:#x}", file=sys.stderr)
            return 1
        try:
            rows = []
            for y in range(height):
                row = bytearray()
                for x in range(width):
                    p = wp.split(wp.x11.XGetPixel(image, x, y), visual)
                    alpha = 255 if p["alpha"] is None or attributes.depth != 32 else p["alpha"]
                    row += bytes((p["red"], p["green"], p["blue"], alpha))
                rows.append(bytes(row))
        finally:
            wp.x11.XDestroyImage(image)
        with open(out, "wb") as f:
            f.write(png(width, height, rows))
        return 0
    finally:
        wp.x11.XCloseDisplay(display)


if __name__ == "__main__":
    sys.exit(main())
