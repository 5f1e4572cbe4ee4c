#!/usr/bin/python3
"""Draws the images of the "remote_cg" resource bundle: the form controls and
scroll-bar parts the page replay paints in the device's own look, and the
loading icon of images that have not arrived yet.

  make_remote_cg.py [OUTDIR]     (default: remote_cg.bundle beside this file)

Run with Debian's /usr/bin/python3 (python3-cairo). The PNGs are committed;
run this again after changing the artwork.
"""

import math
import os
import sys

import cairo

ACCENT = (0.16, 0.45, 0.86)
ACCENT_DARK = (0.10, 0.32, 0.66)
BORDER = (0.55, 0.57, 0.60)
FACE = (1.0, 1.0, 1.0)
DISABLED_FACE = (0.93, 0.93, 0.94)
DISABLED_BORDER = (0.78, 0.79, 0.80)
DISABLED_ACCENT = (0.66, 0.74, 0.86)
TRACK = (0.91, 0.91, 0.92)
TRACK_LINE = (0.82, 0.82, 0.84)
THUMB = (0.52, 0.54, 0.58)
ARROW_FACE = (0.88, 0.88, 0.90)
ARROW = (0.30, 0.31, 0.34)


def rounded(cr, x, y, w, h, r):
    cr.new_sub_path()
    cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    cr.close_path()


def canvas(w, h):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, w, h)
    return surface, cairo.Context(surface)


def toggle(outline, on, disabled, mark):
    # A checkbox or radio button: when on, the outline filled with the accent
    # and a white mark drawn over it; when off, a bordered face.
    s, cr = canvas(32, 32)
    outline(cr)
    if on:
        cr.set_source_rgb(*(DISABLED_ACCENT if disabled else ACCENT))
        cr.fill()
        cr.set_source_rgb(1, 1, 1)
        mark(cr)
    else:
        cr.set_source_rgb(*(DISABLED_FACE if disabled else FACE))
        cr.fill_preserve()
        cr.set_source_rgb(*(DISABLED_BORDER if disabled else BORDER))
        cr.set_line_width(2)
        cr.stroke()
    return s


def check_mark(cr):
    cr.set_line_width(4)
    cr.set_line_cap(cairo.LINE_CAP_ROUND)
    cr.set_line_join(cairo.LINE_JOIN_ROUND)
    cr.move_to(8.5, 16.5)
    cr.line_to(14, 22)
    cr.line_to(24, 10)
    cr.stroke()


def radio_dot(cr):
    cr.arc(16, 16, 5.5, 0, 2 * math.pi)
    cr.fill()


def checkbox(checked, disabled):
    return toggle(lambda cr: rounded(cr, 2, 2, 28, 28, 6), checked, disabled, check_mark)


def radio(on, disabled):
    return toggle(lambda cr: cr.arc(16, 16, 14, 0, 2 * math.pi), on, disabled, radio_dot)


def slider_thumb(vertical):
    # A round knob with grip lines across the direction of travel.
    s, cr = canvas(28, 28)
    cr.arc(14, 15, 12, 0, 2 * math.pi)
    cr.set_source_rgba(0, 0, 0, 0.18)
    cr.fill()
    cr.arc(14, 14, 12, 0, 2 * math.pi)
    cr.set_source_rgb(*FACE)
    cr.fill_preserve()
    cr.set_source_rgb(*BORDER)
    cr.set_line_width(1.5)
    cr.stroke()
    cr.set_source_rgb(*ACCENT_DARK)
    cr.set_line_width(1.5)
    for offset in (-3, 0, 3):
        if vertical:
            cr.move_to(9, 14 + offset)
            cr.line_to(19, 14 + offset)
        else:
            cr.move_to(14 + offset, 9)
            cr.line_to(14 + offset, 19)
    cr.stroke()
    return s


def scrollbar_track(vertical):
    w, h = (16, 64) if vertical else (64, 16)
    s, cr = canvas(w, h)
    cr.rectangle(0, 0, w, h)
    cr.set_source_rgb(*TRACK)
    cr.fill()
    cr.set_source_rgb(*TRACK_LINE)
    cr.set_line_width(1)
    if vertical:
        cr.move_to(0.5, 0)
        cr.line_to(0.5, h)
    else:
        cr.move_to(0, 0.5)
        cr.line_to(w, 0.5)
    cr.stroke()
    return s


def scrollbar_arrow(direction):
    s, cr = canvas(16, 16)
    cr.rectangle(0, 0, 16, 16)
    cr.set_source_rgb(*ARROW_FACE)
    cr.fill()
    # A triangle pointing up, turned to the direction.
    turns = {"up": 0, "right": 1, "down": 2, "left": 3}[direction]
    cr.translate(8, 8)
    cr.rotate(turns * math.pi / 2)
    cr.move_to(0, -4)
    cr.line_to(4.5, 3)
    cr.line_to(-4.5, 3)
    cr.close_path()
    cr.set_source_rgb(*ARROW)
    cr.fill()
    return s


def scrollbar_thumb(vertical):
    w, h = (16, 64) if vertical else (64, 16)
    s, cr = canvas(w, h)
    rounded(cr, 3, 3, w - 6, h - 6, 5)
    cr.set_source_rgb(*THUMB)
    cr.fill()
    return s


def loading_icon():
    # A picture frame with a hill and a sun, in soft grey.
    s, cr = canvas(30, 30)
    rounded(cr, 2, 4, 26, 22, 3)
    cr.set_source_rgb(0.96, 0.96, 0.97)
    cr.fill_preserve()
    cr.set_source_rgb(0.62, 0.63, 0.66)
    cr.set_line_width(1.5)
    cr.stroke()
    cr.arc(21, 11, 3, 0, 2 * math.pi)
    cr.set_source_rgb(0.95, 0.72, 0.25)
    cr.fill()
    cr.move_to(4, 24)
    cr.line_to(12, 13)
    cr.line_to(18, 20)
    cr.line_to(21, 17)
    cr.line_to(26, 24)
    cr.close_path()
    cr.set_source_rgb(0.55, 0.70, 0.58)
    cr.fill()
    return s


def images():
    out = {}
    for checked in (True, False):
        for disabled in (False, True):
            name = "checkbox_" + ("checked" if checked else "unchecked") + ("_disabled" if disabled else "")
            out[name + ".png"] = checkbox(checked, disabled)
            name = "radio_" + ("on" if checked else "off") + ("_disabled" if disabled else "")
            out[name + ".png"] = radio(checked, disabled)
    for vertical in (True, False):
        suffix = "_vertical.png" if vertical else "_horizontal.png"
        out["slider_thumb" + suffix] = slider_thumb(vertical)
        out["scrollbar_track" + suffix] = scrollbar_track(vertical)
        out["scrollbar_thumb" + suffix] = scrollbar_thumb(vertical)
    for direction in ("up", "down", "left", "right"):
        out["scrollbar_arrow_%s.png" % direction] = scrollbar_arrow(direction)
    out["image_loading.png"] = loading_icon()
    return out


def main(argv):
    outdir = argv[0] if argv else os.path.join(os.path.dirname(os.path.abspath(__file__)), "remote_cg.bundle")
    os.makedirs(outdir, exist_ok=True)
    for name, surface in sorted(images().items()):
        surface.write_to_png(os.path.join(outdir, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
