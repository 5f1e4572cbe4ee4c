#!/usr/bin/python3
"""Draws the images of the client library's "halden_pit" resource bundle:
the network-slow badge's icon (a signal of three bars, the last two faded,
with a warning dot) at 1x and 2x, the virtual mouse's pointer, its drag
cursor, the mouse pad's close box and the page's scroll-to-top and
scroll-to-bottom buttons.

  make_halden_pit.py [OUTDIR]     (default: halden_pit.bundle beside this file)

Run with Debian's /usr/bin/python3 (python3-cairo). The PNGs are committed;
run this again after changing the artwork.
"""

import math
import os
import sys

import cairo

WHITE = (1.0, 1.0, 1.0)
AMBER = (0.96, 0.62, 0.10)


def network_slow(cr):
    # Three rising bars; only the first is solid.
    for i, alpha in enumerate((1.0, 0.35, 0.35)):
        cr.set_source_rgba(*WHITE, alpha)
        height = 6 + 6 * i
        cr.rectangle(4 + 8 * i, 30 - height, 6, height)
        cr.fill()
    cr.set_source_rgb(*AMBER)
    cr.arc(34, 12, 6, 0, 6.2832)
    cr.fill()
    cr.set_source_rgb(*WHITE)
    cr.rectangle(33, 8, 2, 5)
    cr.rectangle(33, 14.5, 2, 2)
    cr.fill()


def canvas(w, h):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    return surface, cairo.Context(surface)


def arrow_pointer():
    # An arrow whose tip is the image's top-left corner (the hot spot).
    s, cr = canvas(20, 28)
    cr.move_to(1, 1)
    cr.line_to(1, 22)
    cr.line_to(6, 17)
    cr.line_to(10, 26)
    cr.line_to(13.5, 24.5)
    cr.line_to(9.5, 16)
    cr.line_to(16.5, 16)
    cr.close_path()
    cr.set_source_rgb(1, 1, 1)
    cr.fill_preserve()
    cr.set_source_rgb(0, 0, 0)
    cr.set_line_width(1.5)
    cr.set_line_join(cairo.LINE_JOIN_ROUND)
    cr.stroke()
    return s


def drag_cursor():
    # A closed hand: a rounded fist below the hot spot at the top-left.
    s, cr = canvas(24, 24)
    cr.set_line_width(1.5)
    for i in range(4):
        x = 5 + i * 4
        cr.new_sub_path()
        cr.arc(x + 1.5, 7, 2, math.pi, 2 * math.pi)
        cr.line_to(x + 3.5, 12)
        cr.line_to(x - 0.5, 12)
        cr.close_path()
    cr.new_sub_path()
    cr.move_to(4, 10)
    cr.line_to(20, 10)
    cr.curve_to(21, 16, 19, 22, 12, 22)
    cr.curve_to(6, 22, 3, 17, 4, 10)
    cr.close_path()
    cr.set_source_rgb(1, 1, 1)
    cr.fill_preserve()
    cr.set_source_rgb(0, 0, 0)
    cr.stroke()
    # The hot spot's mark.
    cr.arc(2, 2, 1.5, 0, 2 * math.pi)
    cr.fill()
    return s


def close_box():
    s, cr = canvas(20, 20)
    cr.arc(10, 10, 8.5, 0, 2 * math.pi)
    cr.set_source_rgb(0.15, 0.15, 0.15)
    cr.fill()
    cr.set_source_rgb(1, 1, 1)
    cr.set_line_width(2)
    cr.set_line_cap(cairo.LINE_CAP_ROUND)
    cr.move_to(6.5, 6.5)
    cr.line_to(13.5, 13.5)
    cr.move_to(13.5, 6.5)
    cr.line_to(6.5, 13.5)
    cr.stroke()
    return s


def edge_button(up):
    s, cr = canvas(40, 40)
    cr.arc(20, 20, 18, 0, 2 * math.pi)
    cr.set_source_rgba(0.1, 0.1, 0.1, 0.6)
    cr.fill()
    cr.set_source_rgb(1, 1, 1)
    cr.set_line_width(3)
    cr.set_line_cap(cairo.LINE_CAP_ROUND)
    cr.set_line_join(cairo.LINE_JOIN_ROUND)
    d = -1 if up else 1
    cr.move_to(12, 20 - 4 * d)
    cr.line_to(20, 20 + 4 * d)
    cr.line_to(28, 20 - 4 * d)
    cr.stroke()
    cr.move_to(12, 20 + 9 * d)
    cr.line_to(28, 20 + 9 * d)
    cr.stroke()
    return s



def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "halden_pit.bundle")
    os.makedirs(out, exist_ok=True)
    for name, scale in (("network_slow.png", 1), ("network_slow@2x.png", 2)):
        surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, 45 * scale, 45 * scale)
        cr = cairo.Context(surface)
        cr.scale(scale, scale)
        cr.translate(0, 5)
        network_slow(cr)
        surface.write_to_png(os.path.join(out, name))
    images = {
        "mouse_pointer.png": arrow_pointer(),
        "cursor_drag.png": drag_cursor(),
        "mousepad_close.png": close_box(),
        "button_to_top.png": edge_button(True),
        "button_to_bottom.png": edge_button(False),
    }
    for name, surface in images.items():
        surface.write_to_png(os.path.join(out, name))


if __name__ == "__main__":
    main()
