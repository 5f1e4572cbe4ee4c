#!/usr/bin/python3
"""Draws the shipped wallpapers "wallpaper-0.jpg" to "wallpaper-9.jpg" and
the single background of the Vennor edition
("talvo_vennor.bundle/TalvoVennorBackground.jpg").

  make_wallpapers.py [OUTDIR]     (default: wallpapers beside this file)

Run with Debian's /usr/bin/python3 (python3-pil). The files are committed;
run this again after changing the artwork.
"""

import math
import os
import sys

from PIL import Image, ImageDraw

# Two colours per wallpaper: a diagonal blend with soft rings.
PALETTES = [
    ((18, 52, 96), (90, 160, 210)),
    ((60, 20, 80), (210, 110, 150)),
    ((10, 70, 50), (150, 210, 120)),
    ((90, 40, 10), (240, 180, 90)),
    ((20, 20, 30), (110, 120, 150)),
    ((0, 90, 100), (160, 230, 220)),
    ((100, 10, 20), (240, 120, 80)),
    ((40, 50, 10), (200, 200, 110)),
    ((30, 30, 90), (180, 140, 230)),
    ((70, 70, 70), (220, 220, 220)),
]
WIDTH, HEIGHT = 640, 960


def wallpaper(index, low, high):
    image = Image.new("RGB", (WIDTH, HEIGHT))
    pixels = image.load()
    cx, cy = WIDTH * (0.2 + 0.06 * index), HEIGHT * 0.35
    for y in range(HEIGHT):
        for x in range(WIDTH):
            t = (x / WIDTH + y / HEIGHT) / 2
            ring = 0.5 + 0.5 * math.sin(math.hypot(x - cx, y - cy) / 38.0)
            t = min(1.0, max(0.0, t * 0.85 + ring * 0.15))
            pixels[x, y] = tuple(int(a + (b - a) * t) for a, b in zip(low, high))
    return image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "wallpapers")
    os.makedirs(os.path.join(out, "talvo_vennor.bundle"), exist_ok=True)
    for index, (low, high) in enumerate(PALETTES):
        wallpaper(index, low, high).save(os.path.join(out, "wallpaper-%d.jpg" % index), quality=85)
    vennor = wallpaper(3, (120, 10, 40), (250, 200, 60))
    ImageDraw.Draw(vennor).rectangle((40, 40, WIDTH - 40, 120), outline=(255, 255, 255), width=4)
    vennor.save(os.path.join(out, "talvo_vennor.bundle", "TalvoVennorBackground.jpg"), quality=85)


if __name__ == "__main__":
    main()
