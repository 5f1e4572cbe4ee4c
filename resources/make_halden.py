#!/usr/bin/python3
"""Draws the images of the "halden" resource bundle used by the bookmark
tree and lists, and writes the bundle's default bookmark trees and the
seed of the installed page actions (none: the server installs them).

  make_halden.py [OUTDIR]     (default: halden.bundle beside this file)

Run with Debian's /usr/bin/python3 (python3-cairo). The files are committed;
run this again after changing the artwork or the default trees.
"""

import json
import math
import os
import plistlib
import sys

import cairo

BLUE = (0.16, 0.45, 0.86)
FOLDER = (0.96, 0.72, 0.24)
FOLDER_DARK = (0.80, 0.56, 0.12)
GREY = (0.45, 0.47, 0.50)
RED = (0.86, 0.20, 0.18)
WHITE = (1.0, 1.0, 1.0)

SIZE = 20


def canvas(size=SIZE):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, size, size)
    cr = cairo.Context(surface)
    cr.set_line_width(1.5)
    return surface, cr


def folder_shape(cr, color, dark):
    cr.set_source_rgb(*dark)
    cr.rectangle(2, 4, 7, 3)
    cr.fill()
    cr.set_source_rgb(*color)
    cr.rectangle(2, 6, 16, 11)
    cr.fill()


def link(cr):
    cr.set_source_rgb(*BLUE)
    cr.arc(10, 10, 7.5, 0, 2 * math.pi)
    cr.stroke()
    cr.move_to(2.5, 10)
    cr.line_to(17.5, 10)
    cr.stroke()
    cr.save()
    cr.scale(0.45, 1)
    cr.arc(10 / 0.45, 10, 7.5, 0, 2 * math.pi)
    cr.restore()
    cr.stroke()


def folder(cr):
    folder_shape(cr, FOLDER, FOLDER_DARK)


def sync_folder(cr):
    folder_shape(cr, BLUE, (0.10, 0.32, 0.66))
    cr.set_source_rgb(*WHITE)
    cr.arc(10, 11.5, 3, 0.3, 2 * math.pi - 0.3)
    cr.stroke()


def sync_folder_error(cr):
    folder_shape(cr, GREY, (0.30, 0.31, 0.34))
    cr.set_source_rgb(*RED)
    cr.arc(14.5, 14.5, 4.5, 0, 2 * math.pi)
    cr.fill()
    cr.set_source_rgb(*WHITE)
    cr.rectangle(13.75, 11.5, 1.5, 4)
    cr.rectangle(13.75, 16.2, 1.5, 1.4)
    cr.fill()


def history(cr):
    cr.set_source_rgb(*GREY)
    cr.arc(10, 10, 7.5, 0, 2 * math.pi)
    cr.stroke()
    cr.move_to(10, 5)
    cr.line_to(10, 10)
    cr.line_to(13.5, 12.5)
    cr.stroke()


def arrow(cr):
    cr.set_source_rgb(*WHITE)
    cr.set_line_width(2)
    cr.move_to(7, 4)
    cr.line_to(13, 10)
    cr.line_to(7, 16)
    cr.stroke()


def checkmark(cr):
    cr.set_source_rgb(*WHITE)
    cr.set_line_width(2)
    cr.move_to(4, 10.5)
    cr.line_to(8.5, 15)
    cr.line_to(16, 5)
    cr.stroke()


def more(cr):
    cr.set_source_rgb(*WHITE)
    for x in (4.5, 10, 15.5):
        cr.arc(x, 10, 1.8, 0, 2 * math.pi)
        cr.fill()


def tray_arrow(up):
    def draw(cr):
        cr.set_source_rgb(*GREY)
        cr.set_line_width(1.5)
        cr.move_to(3, 12)
        cr.line_to(3, 17)
        cr.line_to(17, 17)
        cr.line_to(17, 12)
        cr.stroke()
        tip, tail = (3, 13) if up else (13, 3)
        cr.move_to(10, tail)
        cr.line_to(10, tip)
        cr.stroke()
        cr.move_to(6, tip + (4 if up else -4))
        cr.line_to(10, tip)
        cr.line_to(14, tip + (4 if up else -4))
        cr.stroke()
    return draw


def sync_desktop(cr):
    cr.set_source_rgb(*GREY)
    cr.set_line_width(1.5)
    cr.rectangle(2.5, 3.5, 15, 10)
    cr.stroke()
    cr.move_to(7, 17)
    cr.line_to(13, 17)
    cr.stroke()
    cr.arc(10, 8.5, 2.5, 0, 2 * math.pi)
    cr.fill()


IMAGES = {
    "bookmark-link.png": link,
    "bookmark-folder.png": folder,
    "icon-start-page-folder-chrome.png": sync_folder,
    "chrome-bookmark-error.png": sync_folder_error,
    "bookmark-history.png": history,
    "bookmark-arrow.png": arrow,
    "bookmark-checkmark.png": checkmark,
    "bookmark-more.png": more,
    "bookmark-import.png": tray_arrow(False),
    "bookmark-export.png": tray_arrow(True),
    "bookmark-sync-chrome.png": sync_desktop,
}


def checkbox(checked):
    # The 15-point box of the page dialogs' "prevent further dialogs" row.
    def draw(cr):
        cr.rectangle(1.5, 1.5, 12, 12)
        if checked:
            cr.set_source_rgb(*BLUE)
            cr.fill()
            cr.set_source_rgb(*WHITE)
            cr.set_line_width(2)
            cr.move_to(4, 7.5)
            cr.line_to(6.5, 10)
            cr.line_to(11, 4.5)
            cr.stroke()
        else:
            cr.set_source_rgb(*WHITE)
            cr.fill_preserve()
            cr.set_source_rgb(*GREY)
            cr.set_line_width(1)
            cr.stroke()
    return draw


# Images drawn at 15 points.
SMALL_IMAGES = {
    "checkbox_unchecked.png": checkbox(False),
    "checkbox_checked.png": checkbox(True),
}


def link_entry(label, url):
    return {"label": label, "readOnly": False, "url": url, "fromServer": False, "sync": False}


def folder_entry(label, children):
    return {"label": label, "readOnly": False, "child": children, "sync": False}


DEFAULT_TREE = folder_entry("Bookmarks", [
    link_entry("Wikipedia", "https://www.wikipedia.org/"),
    link_entry("Debian", "https://www.debian.org/"),
    folder_entry("News", [
        link_entry("LWN", "https://lwn.net/"),
        link_entry("Hacker News", "https://news.ycombinator.com/"),
    ]),
])

VENNOR_TREE = folder_entry("Bookmarks", [
    link_entry("Vennor", "https://www.vennor.example/"),
    link_entry("Wikipedia", "https://www.wikipedia.org/"),
])


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "halden.bundle")
    os.makedirs(out, exist_ok=True)
    for name, draw in IMAGES.items():
        surface, cr = canvas()
        draw(cr)
        surface.write_to_png(os.path.join(out, name))
    for name, draw in SMALL_IMAGES.items():
        surface, cr = canvas(15)
        draw(cr)
        surface.write_to_png(os.path.join(out, name))
    for name, tree in (("defaultBookmarks.plist", DEFAULT_TREE), ("defaultBookmarks-vennor.plist", VENNOR_TREE)):
        with open(os.path.join(out, name), "wb") as f:
            plistlib.dump(tree, f, fmt=plistlib.FMT_XML, sort_keys=False)
    with open(os.path.join(out, "defaultActions.json"), "w") as f:
        json.dump({"actions": {}}, f)
        f.write("\n")


if __name__ == "__main__":
    main()
