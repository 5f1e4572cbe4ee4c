#!/usr/bin/python3
"""Draws the data-savings page's pictures: the preview photo
"data-saving-preview-quality.jpg" (a landscape with fine detail, so image
quality shows), the plug-in quality icons "data-saving-flash-quality-icon-1"
to "-4" (.png, and @2x) and the new-row mark "halden.bundle/icon_setting_new"
(.png, and @2x).

  make_data_savings.py [OUTDIR]     (default: the folder of this file)

Run with Debian's /usr/bin/python3 (python3-pil). The files are committed;
run this again after changing the artwork.
"""

import math
import os
import random
import sys

from PIL import Image, ImageDraw


def preview():
    width, height = 240, 160
    image = Image.new("RGB", (width, height))
    px = image.load()
    for y in range(height):
        for x in range(width):
            if y < 90:
                t = y / 90
                px[x, y] = (int(70 + 90 * t), int(140 + 70 * t), int(230 - 20 * t))
            else:
                grain = int(18 * math.sin(x * 0.9) * math.sin(y * 1.3))
                px[x, y] = (60 + grain, 130 + grain + (y - 90), 50 + grain)
    draw = ImageDraw.Draw(image)
    draw.ellipse((170, 18, 206, 54), fill=(255, 230, 120))
    draw.polygon([(0, 100), (60, 45), (120, 100)], fill=(110, 100, 120))
    draw.polygon([(80, 100), (150, 30), (230, 100)], fill=(140, 130, 150))
    draw.polygon([(130, 50), (150, 30), (170, 50)], fill=(245, 245, 250))
    rng = random.Random(7)
    for _ in range(260):
        x, y = rng.randrange(width), rng.randrange(100, height)
        draw.line((x, y, x + rng.randrange(-2, 3), y - rng.randrange(3, 9)), fill=(30, rng.randrange(90, 170), 40))
    draw.rectangle((20, 118, 70, 150), fill=(180, 60, 40))
    draw.polygon([(14, 118), (45, 98), (76, 118)], fill=(90, 40, 30))
    draw.rectangle((38, 132, 50, 150), fill=(60, 40, 30))
    return image


def flash_icon(level, scale):
    side = 44 * scale
    image = Image.new("RGBA", (side, side), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    for bar in range(4):
        x0 = (4 + bar * 10) * scale
        top = (34 - bar * 8) * scale
        colour = (75, 215, 100, 255) if bar < level else (90, 90, 90, 255)
        draw.rectangle((x0, top, x0 + 7 * scale, 40 * scale), fill=colour)
    return image


def new_mark(scale):
    # Drawn at 1x with the built-in bitmap font, then scaled up pixel for
    # pixel, so both sizes read "NEW".
    width, height = 30, 16
    image = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle((0, 0, width - 1, height - 1), radius=7, fill=(220, 40, 40, 255))
    draw.text((6, 2), "NEW", fill=(255, 255, 255, 255))
    return image.resize((width * scale, height * scale), Image.NEAREST)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    preview().save(os.path.join(out, "data-saving-preview-quality.jpg"), quality=95)
    for level in range(1, 5):
        flash_icon(level, 1).save(os.path.join(out, "data-saving-flash-quality-icon-%d.png" % level))
        flash_icon(level, 2).save(os.path.join(out, "data-saving-flash-quality-icon-%d@2x.png" % level))
    os.makedirs(os.path.join(out, "halden.bundle"), exist_ok=True)
    new_mark(1).save(os.path.join(out, "halden.bundle", "icon_setting_new.png"))
    new_mark(2).save(os.path.join(out, "halden.bundle", "icon_setting_new@2x.png"))


if __name__ == "__main__":
    main()
