#!/usr/bin/python3
"""Renders the application's SVG icon into a Windows .ico holding every size the shell asks for.

The icon is drawn by librsvg through GdkPixbuf (Debian: python3-gi, gir1.2-gdkpixbuf-2.0, librsvg2-common), the
same renderer the Linux desktop uses for the SVG itself. Each size is rendered from the vector image, not
scaled down from a large bitmap, and stored as PNG (Windows Vista and later read PNG entries at every size).

Usage: make_icon.py SVG ICO
"""
import struct
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

# Small icons at 100-200 % scaling (tray, title bar), large ones (Alt+Tab, Explorer), and the 256 px tile.
SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def render(svg_path, size):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(svg_path, size, size, True)
    if pixbuf.get_width() != size or pixbuf.get_height() != size:
        raise SystemExit(f"{svg_path}: rendered at {pixbuf.get_width()}x{pixbuf.get_height()}, wanted {size}")
    ok, data = pixbuf.save_to_bufferv("png", [], [])
    if not ok:
        raise SystemExit(f"could not encode the {size} px image")
    return data


def ico(images):
    # ICONDIR, then one ICONDIRENTRY per image, then the images; a width or height of 0 means 256.
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        side = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    return header + entries + blobs


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    svg_path, ico_path = sys.argv[1], sys.argv[2]
    images = [(size, render(svg_path, size)) for size in SIZES]
    with open(ico_path, "wb") as out:
        out.write(ico(images))


if __name__ == "__main__":
    main()
