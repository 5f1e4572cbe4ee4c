"""A small page for the rendering peer: the objects, trace and patch that a
rendering server sends for it, and the same page drawn independently with
pycairo as the reference picture.

  demo_page.py --commands            the peer's JSON commands, one per line
  demo_page.py --frames VIEW_ID      the page's frame objects for the engine's
                                     page view VIEW_ID, as peer commands
  demo_page.py --reference OUT.png   the page's canvas as it must look after
                                     the patch (the child frame's hole clear)
  demo_page.py --clear-field         the peer command (a patch) that clears
                                     the text field's place in the page, as
                                     an engine does for its text inputs
  demo_page.py --separate            the peer command that raises the text
                                     field's render layer to a separated view
  demo_page.py --media-step STEP     the peer command that plays, pauses or
                                     seeks the page's media player
  demo_page.py --plugin HOST:PORT    the page's plug-in object, naming the
                                     plug-in host at HOST:PORT
  demo_page.py --plugin-end          the server's deletion of the plug-in object
  demo_page.py --video-replay        the peer commands that play the video's
                                     frames once more, under new frame ids
  demo_page.py --video-ivf OUT.ivf   the video's frames as vpxenc made them
  demo_page.py --select VIEW_ID      the page's drop-down list opening in the
                                     engine's page view VIEW_ID
  demo_page.py --file-chooser VIEW_ID  the page's file input asking for a file
  demo_page.py --document OUT.pdf    the document element's file (two pages)

The page uses render nodes, filled and stroked path objects built from every
kind of path package that draws, a linear and a radial gradient object,
rounded rectangles, a clip, a translation with a rotation and a global
alpha, and two glyph runs: one of a font whose glyph outlines the server
sends, one of a font naming a face file of the device's font directory
(DejaVuSans.ttf, glyph ids and advances taken from that face through
pycairo); the patch then recolours one shape. A row below holds server
bitmaps (a PNG and a JPEG), an image that snapshots a second graphics context
and an embedded object playing a few VP8 frames made by vpxenc (the
reference decodes them with vpxdec). The video is a windowed object of the
main frame (named once the frames exist), large enough (160 x 64 points) for
a client to show it through its accelerated YUV view: the trace clears its
rectangle (which also gives it its clip) before it draws it, so that a client
without views for such objects draws its frame in the page and one with
them shows the view through the hole. Content coordinates run from the
top-left corner, y downwards.

The page's native elements: the line of face text lies in a render layer
(separation level 0, drawn with the page) that holds a text field placed over
it, and the star's card lies inside a scroll node whose content is the card
itself; none of them changes a pixel of the picture. A media player (an
https source with a cookie and an extra request header) sits in the main
frame, and a document element receives a two-page PDF in three chunks;
neither draws into the page's graphics context (the device shows the
document over the page, beside the child frame).

A bar along the bottom of the drawn part lies in a render layer of its own,
separated (paint order 1) and fixed to the viewport, so that it stays in
place while the page scrolls. The page's graphics context reaches below the
drawn part (to CANVAS_HEIGHT), where the page leaves a hole for its child
frame (a clear-object-background
command, which also gives the frame its clip: the frame's bottom 20 points
are clipped away). The header block listens to touches; the star's card is
the page's button, which the peer's page input role presses on a click
(press_commands).

The page's frames: a main frame whose canvas (attribute 7) is the page's
graphics context, and one child frame (an inner frame of the page) with a
graphics context of its own under the hole; the view is told its main frame
(view package 31) and each frame gets its rectangle and content size.
"""

import argparse
import io
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

import media_elements as media
import render_commands as rc

WIDTH, HEIGHT = 480, 420
# The page's graphics context reaches below the drawn top part: the child
# frame's hole and the fixed bar lie there.
CANVAS_HEIGHT = 560
# The page's content runs on below its drawn top part, taller than a
# phone's screen, so that the page scrolls.
CONTENT_HEIGHT = 1400

CONTEXT_ID = 0x80000010
STAR_ID = 0x80000011
WAVE_ID = 0x80000012
DISC_ID = 0x80000013
HEADER_GRADIENT_ID = 0x80000014
SUN_GRADIENT_ID = 0x80000015
PNG_IMAGE_ID = 0x80000016
JPEG_IMAGE_ID = 0x80000017
SNAPSHOT_CONTEXT_ID = 0x80000018
SNAPSHOT_IMAGE_ID = 0x80000019
VIDEO_ID = 0x8000001A
OUTLINE_FONT_ID = 0x8000001B
FACE_FONT_ID = 0x8000001C
MAIN_FRAME_ID = 0x80000020
CHILD_FRAME_ID = 0x80000021
CHILD_FRAME_RECT = [24, 440, 200, 70]
# The part of the child frame the page leaves open (its hole in the page,
# the frame's clip): the frame's bottom 20 points are clipped away.
CHILD_FRAME_CLIP = [24, 440, 200, 50]
CHILD_CONTEXT_ID = 0x80000022
CHILD_COMMANDS = [
    ["fill_rect_with_color", [0, 0, 200, 70], 0xFF0F766E],
    ["fill_rect_with_color", [12, 12, 26, 26], 0xFFFACC15],
    ["fill_rect_with_color", [50, 16, 138, 6], 0xFFCCFBF1],
    ["fill_rect_with_color", [50, 28, 96, 6], 0xFFCCFBF1],
    # Below the clip: never shown.
    ["fill_rect_with_color", [0, 50, 200, 20], 0xFFDC2626],
]
# A bar fixed to the viewport in a render layer of its own (separated,
# paint order 1): it stays at the bottom of the main frame's 420 points
# while the page scrolls.
BAR_LAYER_ID = 0x80000036
BAR_RECT = (0, 400, WIDTH, 20)
BAR_COLOR = 0xFF111827
BAR_MARK = 0xFFF59E0B
BAR_STRIPE = 0xFF374151

BACKGROUND = 0xFFF4F1EA
CARD = 0xFFFFFFFF
STAR_FILL = 0xFFF59E0B
STAR_STROKE = 0xFF7C2D12
WAVE_STROKE = 0xFF2563EB
SQUARE = 0xFF10B981
OVERLAY_BEFORE = 0xFFEF4444
OVERLAY_AFTER = 0xFF8B5CF6
CARD_PRESSED = 0xFFBFDBFE
# The header block listens to touches: on a page with a touch handler the
# device sends taps on it as the page's own touch events.
HEADER_LISTENS = True
HEADER_STOPS = [(0.0, (0x1E / 255, 0x3A / 255, 0x8A / 255, 1.0)), (1.0, (0x0E / 255, 0xA5 / 255, 0xE9 / 255, 1.0))]
SUN_STOPS = [(0.0, (1.0, 1.0, 0.9, 1.0)), (0.6, (1.0, 0.85, 0.2, 1.0)), (1.0, (0.95, 0.55, 0.1, 1.0))]
SUN_CENTER = (430.0, 32.0)
SUN_RADIUS = 22.0
ROTATION = math.pi / 8
STAR_ORIGIN = (124.0, 188.0)
WAVE_ORIGIN = (24.0, 300.0)

# Text. Outline glyphs are drawn in the page's units, y down from the pen on
# the baseline; the face run uses the face at FACE_SIZE pixels.
OUTLINE_TEXT_PEN = (24.0, 46.0)
OUTLINE_TEXT_COLOR = 0xFFFFFFFF
OUTLINE_ADVANCE = 20.0
FACE_FILE = "DejaVuSans.ttf"
FACE_FAMILY = "DejaVu Sans"
FACE_SIZE = 18
FACE_TEXT = "Talvo renders text"
FACE_TEXT_PEN = (262.0, 312.0)
FACE_TEXT_COLOR = 0xFF1F2937


def star_points():
    points = []
    for i in range(10):
        radius = 70.0 if i % 2 == 0 else 30.0
        angle = -math.pi / 2 + i * math.pi / 5
        points.append((radius * math.cos(angle), radius * math.sin(angle)))
    return points


def path_packages():
    star = [rc.path_move_to(star_points()[0])]
    star += [rc.path_add_line_to(p) for p in star_points()[1:]]
    star.append(rc.path_close_subpath())
    wave = [rc.path_move_to((0, 0)),
            rc.path_add_quad_curve_to((40, -30), (80, 0)),
            rc.path_add_bezier_curve_to((110, 25), (150, 25), (180, 0)),
            rc.path_add_line_to((200, -10))]
    disc = [rc.path_add_arc((0, 0), SUN_RADIUS, 0.0, 2 * math.pi, False)]
    return {STAR_ID: star, WAVE_ID: wave, DISC_ID: disc}


# The media row: three 72 x 56 images and a 160 x 64 embedded object (10,240
# square points: large enough to be accelerated).
IMAGE_W, IMAGE_H = 72, 56
PNG_AT = (24, 336)
JPEG_AT = (112, 336)
SNAPSHOT_AT = (200, 336)
VIDEO_W, VIDEO_H = 160, 64
VIDEO_AT = (288, 336)
VIDEO_FRAMES = 3
VIDEO_BACKGROUND = (30, 58, 95)
VIDEO_SQUARE = (250, 204, 21)
SNAPSHOT_COMMANDS = [
    ["fill_rect_with_color", [0, 0, IMAGE_W, IMAGE_H], 0xFF1F2937],
    ["fill_rect_with_color", [8, 8, 24, 24], 0xFFFACC15],
    ["fill_rect_with_color", [40, 24, 24, 24], 0xFF14B8A6],
]


def png_surface():
    """A small landscape: sky, a hill and a sun."""
    import cairo

    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, IMAGE_W, IMAGE_H)
    cr = cairo.Context(surface)
    cr.set_source_rgb(0.53, 0.81, 0.98)
    cr.paint()
    cr.arc(52, 16, 9, 0, 2 * math.pi)
    cr.set_source_rgb(0.98, 0.55, 0.13)
    cr.fill()
    cr.move_to(0, 56)
    cr.curve_to(16, 24, 40, 24, 72, 44)
    cr.line_to(72, 56)
    cr.close_path()
    cr.set_source_rgb(0.16, 0.60, 0.27)
    cr.fill()
    return surface


def png_bytes():
    out = io.BytesIO()
    png_surface().write_to_png(out)
    return out.getvalue()


def jpeg_bytes():
    """Colour bands over a gradient, encoded by PIL at quality 95."""
    from PIL import Image

    image = Image.new("RGB", (IMAGE_W, IMAGE_H))
    image.putdata([(x * 255 // (IMAGE_W - 1), 64 + (y // 14) * 48, 255 - x * 3)
                   for y in range(IMAGE_H) for x in range(IMAGE_W)])
    out = io.BytesIO()
    image.save(out, "JPEG", quality=95)
    return out.getvalue()


def video_rgb(index):
    """Frame index: a square on a plain background, one step right a frame."""
    left = 8 + 32 * index
    return [VIDEO_SQUARE if left <= x < left + 16 and 24 <= y < 40 else VIDEO_BACKGROUND
            for y in range(VIDEO_H) for x in range(VIDEO_W)]


def to_i420(pixels):
    """BT.601 studio-range planes; chroma from the top-left pixel of each
    2 x 2 block (the picture's edges fall on even positions)."""
    y_plane = bytes(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16 for r, g, b in pixels)
    u_plane, v_plane = bytearray(), bytearray()
    for y in range(0, VIDEO_H, 2):
        for x in range(0, VIDEO_W, 2):
            r, g, b = pixels[y * VIDEO_W + x]
            u_plane.append(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128)
            v_plane.append(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)
    return y_plane + bytes(u_plane) + bytes(v_plane)


def video_ivf():
    """The frames encoded by vpxenc into an IVF file's bytes."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "video.yuv")
        target = os.path.join(folder, "video.ivf")
        with open(source, "wb") as f:
            for i in range(VIDEO_FRAMES):
                f.write(to_i420(video_rgb(i)))
        subprocess.run(["vpxenc", "--codec=vp8", "--i420", "--width=%d" % VIDEO_W, "--height=%d" % VIDEO_H,
                        "--fps=25/1", "--passes=1", "--good", "--cpu-used=0", "--lag-in-frames=0",
                        "--auto-alt-ref=0", "--end-usage=q", "--cq-level=0", "--min-q=0", "--max-q=0",
                        "--threads=1", "--ivf", "--quiet", "-o", target, source],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(target, "rb") as f:
            return f.read()


def ivf_frames(ivf):
    header_size = struct.unpack_from("<H", ivf, 6)[0]
    frames, at = [], header_size
    while at + 12 <= len(ivf):
        size = struct.unpack_from("<I", ivf, at)[0]
        frames.append(ivf[at + 12:at + 12 + size])
        at += 12 + size
    return frames


def video_last_frame_rgb(ivf):
    """The last frame as vpxdec decodes it, converted as BT.601 studio range."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "video.ivf")
        target = os.path.join(folder, "video.yuv")
        with open(source, "wb") as f:
            f.write(ivf)
        subprocess.run(["vpxdec", "--i420", "-o", target, source], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(target, "rb") as f:
            planes = f.read()
    frame_size = VIDEO_W * VIDEO_H * 3 // 2
    frame = planes[len(planes) - frame_size:]
    y_plane = frame[:VIDEO_W * VIDEO_H]
    u_plane = frame[VIDEO_W * VIDEO_H:VIDEO_W * VIDEO_H * 5 // 4]
    v_plane = frame[VIDEO_W * VIDEO_H * 5 // 4:]
    clip = lambda v: max(0, min(255, v))
    out = []
    for y in range(VIDEO_H):
        for x in range(VIDEO_W):
            c = y_plane[y * VIDEO_W + x] - 16
            d = u_plane[(y // 2) * (VIDEO_W // 2) + x // 2] - 128
            e = v_plane[(y // 2) * (VIDEO_W // 2) + x // 2] - 128
            out.append((clip((298 * c + 409 * e + 128) >> 8), clip((298 * c - 100 * d - 208 * e + 128) >> 8),
                        clip((298 * c + 516 * d + 128) >> 8)))
    return out


def media_trace_commands():
    image_source = [0, 0, IMAGE_W, IMAGE_H]
    return [
        ["draw_image_bitmap", PNG_IMAGE_ID, [PNG_AT[0], PNG_AT[1], IMAGE_W, IMAGE_H], image_source],
        ["draw_image_bitmap", JPEG_IMAGE_ID, [JPEG_AT[0], JPEG_AT[1], IMAGE_W, IMAGE_H], image_source],
        ["draw_image_bitmap", SNAPSHOT_IMAGE_ID, [SNAPSHOT_AT[0], SNAPSHOT_AT[1], IMAGE_W, IMAGE_H], image_source],
        ["clear_object_background", VIDEO_ID, [VIDEO_AT[0], VIDEO_AT[1], VIDEO_W, VIDEO_H], list(VIDEO_AT), True],
        ["draw_embedded_object", VIDEO_ID, [VIDEO_AT[0], VIDEO_AT[1], VIDEO_W, VIDEO_H]],
    ]


def object_id_value(oid):
    """Object ids above 2^31 travel as 64-bit integers."""
    return {"t": "i64", "v": oid}


def size_value(width, height):
    return {"t": "blob", "hex": struct.pack("<ii", width, height).hex()}


def bitmap_package(ack_id, codec, data):
    """Image package 0: acknowledgement id, codec (3 PNG, 1 JPEG), two unused
    values and the compressed bytes."""
    return struct.pack("<BIBii", 0, ack_id, codec, 0, 0) + data


def media_commands():
    """The images, the snapshot's graphics context and the embedded object,
    made before the page's trace names them."""
    cmds = []
    for oid, codec, data in ((PNG_IMAGE_ID, 3, png_bytes()), (JPEG_IMAGE_ID, 1, jpeg_bytes())):
        cmds.append({"cmd": "create", "id": oid, "priority": 20, "type": 1005,
                     "attributes": {"0": 2, "2": size_value(IMAGE_W, IMAGE_H)}})
        cmds.append({"cmd": "package", "id": oid, "hex": bitmap_package(1, codec, data).hex()})
    cmds.append({"cmd": "create", "id": SNAPSHOT_CONTEXT_ID, "priority": 20, "type": 1002, "attributes": {"0": 1}})
    cmds.append({"cmd": "gc_size", "id": SNAPSHOT_CONTEXT_ID, "width": IMAGE_W, "height": IMAGE_H})
    cmds.append({"cmd": "gc_trace", "id": SNAPSHOT_CONTEXT_ID, "dirty": [0, 0, IMAGE_W, IMAGE_H],
                 "commands": SNAPSHOT_COMMANDS})
    cmds.append({"cmd": "create", "id": SNAPSHOT_IMAGE_ID, "priority": 20, "type": 1005,
                 "attributes": {"0": 3, "3": object_id_value(SNAPSHOT_CONTEXT_ID),
                                "2": size_value(IMAGE_W, IMAGE_H)}})
    cmds.append({"cmd": "package", "id": SNAPSHOT_IMAGE_ID, "hex": "02"})
    cmds.append({"cmd": "create", "id": VIDEO_ID, "priority": 20, "type": 1011, "attributes": {"1": 1}})
    # The content size and the codec; the object's frame and its rectangle
    # there come with the frames (frame_commands).
    content = rc.int_rect((0, 0, VIDEO_W, VIDEO_H))
    cmds.append({"cmd": "package", "id": VIDEO_ID, "hex": (b"\x01" + content).hex()})
    cmds.append({"cmd": "package", "id": VIDEO_ID, "hex": "0002"})
    cmds += video_frame_commands(0)
    return cmds


def video_frame_commands(first):
    """The video's frames (package 2) under frame ids first + 1 on, 40 ms
    apart in server time."""
    cmds = []
    for i, frame in enumerate(ivf_frames(video_ivf())):
        n = first + i
        package = struct.pack("<BII", 2, 1000 + 40 * n, n + 1) + frame
        cmds.append({"cmd": "package", "id": VIDEO_ID, "hex": package.hex()})
    return cmds


def video_replay_commands():
    """The video once more, its first frame a key frame again."""
    return video_frame_commands(VIDEO_FRAMES)


def draw_media_reference(cr):
    from PIL import Image

    cr.set_source_surface(png_surface(), *PNG_AT)
    cr.paint()

    jpeg = Image.open(io.BytesIO(jpeg_bytes())).convert("RGB")
    paint_rgb(cr, JPEG_AT, IMAGE_W, IMAGE_H, list(jpeg.getdata()))

    for _, rect, color in SNAPSHOT_COMMANDS:
        argb(cr, color)
        cr.rectangle(SNAPSHOT_AT[0] + rect[0], SNAPSHOT_AT[1] + rect[1], rect[2], rect[3])
        cr.fill()

    paint_rgb(cr, VIDEO_AT, VIDEO_W, VIDEO_H, video_last_frame_rgb(video_ivf()))


def paint_rgb(cr, at, width, height, pixels):
    import cairo

    data = bytearray()
    for r, g, b in pixels:
        data += bytes((b, g, r, 255))
    surface = cairo.ImageSurface.create_for_data(data, cairo.FORMAT_ARGB32, width, height, width * 4)
    cr.set_source_surface(surface, *at)
    cr.paint()


def outline_glyphs():
    """Glyph id -> elements of a block letter 16 wide and 24 high:
    ("M", x, y), ("L", x, y), ("Q", cx, cy, x, y), ("C", c1x, c1y, c2x, c2y,
    x, y), ("Z",). Counters wind the other way from their outer contour."""
    k = 0.5523  # cubic handle of a quarter ellipse
    o_outer = [("M", 8, -24), ("C", 8 + 8 * k, -24, 16, -12 - 12 * k, 16, -12),
               ("C", 16, -12 + 12 * k, 8 + 8 * k, 0, 8, 0), ("C", 8 - 8 * k, 0, 0, -12 + 12 * k, 0, -12),
               ("C", 0, -12 - 12 * k, 8 - 8 * k, -24, 8, -24), ("Z",)]
    o_inner = [("M", 8, -20), ("Q", 4, -20, 4, -12), ("Q", 4, -4, 8, -4), ("Q", 12, -4, 12, -12),
               ("Q", 12, -20, 8, -20), ("Z",)]
    return {
        1: [("M", 0, -24), ("L", 16, -24), ("L", 16, -20), ("L", 10, -20), ("L", 10, 0), ("L", 6, 0),
            ("L", 6, -20), ("L", 0, -20), ("Z",)],
        2: [("M", 0, 0), ("L", 7, -24), ("L", 9, -24), ("L", 16, 0), ("L", 12, 0), ("L", 10.25, -6),
            ("L", 5.75, -6), ("L", 4, 0), ("Z",), ("M", 6.6, -9), ("L", 9.4, -9), ("L", 8, -14), ("Z",)],
        3: [("M", 0, -24), ("L", 4, -24), ("L", 4, -4), ("L", 16, -4), ("L", 16, 0), ("L", 0, 0), ("Z",)],
        4: [("M", 0, -24), ("L", 4, -24), ("L", 8, -8), ("L", 12, -24), ("L", 16, -24), ("L", 10, 0),
            ("L", 6, 0), ("Z",)],
        5: o_outer + o_inner,
    }


OUTLINE_TEXT_GLYPHS = [1, 2, 3, 4, 5]  # "TALVO"


def encode_outline(elements):
    """The outline's wire form: a kind byte (0 move, 1 line, 2 quadratic,
    3 cubic, 4 close) and little-endian float coordinates."""
    kinds = {"M": 0, "L": 1, "Q": 2, "C": 3, "Z": 4}
    return b"".join(bytes([kinds[e[0]]]) + struct.pack("<%df" % (len(e) - 1), *e[1:]) for e in elements)


def glyph_outlines_package(glyphs):
    """Font package 0: per glyph its id, outline length, outline and the
    cache flag."""
    body = b"\x00"
    for gid, elements in sorted(glyphs.items()):
        outline = encode_outline(elements)
        body += struct.pack("<HH", gid, len(outline)) + outline + b"\x00"
    return body


def face_scaled_font():
    import cairo

    return cairo.ScaledFont(cairo.ToyFontFace(FACE_FAMILY), cairo.Matrix(xx=FACE_SIZE, yy=FACE_SIZE),
                            cairo.Matrix(), cairo.FontOptions())


def face_run():
    """Glyph ids and advances of FACE_TEXT in the face."""
    font = face_scaled_font()
    glyphs = font.text_to_glyphs(0, 0, FACE_TEXT, False)
    ids = [g.index for g in glyphs]
    xs = [g.x for g in glyphs]
    last = font.glyph_extents([glyphs[-1]]).x_advance
    advances = [b - a for a, b in zip(xs, xs[1:])] + [last]
    return ids, advances


def plain_trace_commands():
    """The trace as [name, args..] lists for the peer's gc_trace, before the
    native elements wrap parts of it."""
    return [
        ["fill_rect_with_color", [0, 0, WIDTH, HEIGHT], BACKGROUND],
        ["enter_render_node", [0, 0, WIDTH, 64], HEADER_LISTENS],
        ["save"],
        ["set_fill_gradient", HEADER_GRADIENT_ID],
        ["fill_rect", [0, 0, WIDTH, 64]],
        ["set_fill_gradient", SUN_GRADIENT_ID],
        ["fill_path", list(SUN_CENTER), DISC_ID],
        ["restore"],
        ["leave_render_node"],
        ["enter_render_node", [24, 88, 200, 200], False],
        ["fill_rounded_rect", [0, 0, 200, 200], [16, 16], [16, 16], [16, 16], [16, 16], CARD],
        ["set_fill_color", STAR_FILL],
        ["fill_path", list(STAR_ORIGIN), STAR_ID],
        ["set_stroke_color", STAR_STROKE],
        ["set_stroke_thickness", 3.0],
        ["stroke_path", list(STAR_ORIGIN), STAR_ID],
        ["leave_render_node"],
        ["save"],
        ["clip_with_rect", [256, 88, 200, 200]],
        ["translate", [356, 188]],
        ["rotate", ROTATION],
        ["set_fill_color", SQUARE],
        ["fill_rect", [-80, -80, 160, 160]],
        ["restore"],
        ["save"],
        ["set_alpha", 0.5],
        ["fill_rect_with_color", [300, 130, 120, 120], OVERLAY_BEFORE],
        ["restore"],
        ["set_stroke_color", WAVE_STROKE],
        ["set_stroke_thickness", 4.0],
        ["stroke_path", list(WAVE_ORIGIN), WAVE_ID],
    ] + media_trace_commands() + text_commands() + bar_commands() + [
        ["clear_object_background", CHILD_FRAME_ID, CHILD_FRAME_CLIP, CHILD_FRAME_CLIP[:2], True],
    ]


def bar_commands():
    x, y, w, h = BAR_RECT
    return [
        ["enter_render_layer_node", BAR_LAYER_ID, list(BAR_RECT), [x, y]],
        ["fill_rect_with_color", list(BAR_RECT), BAR_COLOR],
        ["fill_rect_with_color", [x + 16, y + 4, 12, 12], BAR_MARK],
        ["fill_rect_with_color", [x + 40, y + 8, 120, 4], BAR_STRIPE],
        ["leave_render_layer_node"],
    ]


def trace_commands():
    return with_elements(plain_trace_commands())


def text_commands():
    ids, advances = face_run()
    return [
        ["set_fill_color", OUTLINE_TEXT_COLOR],
        ["draw_text_glyphs", OUTLINE_FONT_ID, list(OUTLINE_TEXT_PEN), OUTLINE_TEXT_GLYPHS,
         [OUTLINE_ADVANCE] * len(OUTLINE_TEXT_GLYPHS)],
        ["set_fill_color", FACE_TEXT_COLOR],
        ["draw_text_glyphs", FACE_FONT_ID, list(FACE_TEXT_PEN), ids, advances],
    ]


# Native elements: a text field in a render layer over the face text, and a
# scroll node around the star's card.

TEXT_FIELD_ID = 0x80000030
TEXT_LAYER_ID = 0x80000031
CARD_SCROLL_ID = 0x80000032
TEXT_FIELD_RECT = (256, 292, 192, 28)
TEXT_LAYER_RECT = (248, 284, 208, 44)
CARD_RECT = (24, 88, 200, 200)


def layer_package(level, rect=TEXT_LAYER_RECT, fixed=False):
    """Render layer package 0: parent frame, size, rectangle, fixed flag,
    separation level, length type and two length values. A fixed layer's
    size is the server viewport's origin its rectangle was placed for."""
    size = (0, 0) if fixed else rect[2:]
    return (b"\x00" + struct.pack("<I", MAIN_FRAME_ID) + rc.int_size(size) +
            rc.int_rect(rect) + struct.pack("<bhBii", 1 if fixed else 0, level, 0, 0, 0))


def element_commands():
    """The layer, the scroll node and the text field with their state, made
    before the page's trace names them."""
    field_layer_info = (b"\x08" + bytes([0x01 | 0x08 | 0x20]) + struct.pack("<I", TEXT_LAYER_ID) +
                        rc.int_rect(TEXT_LAYER_RECT) + struct.pack("<h", 0))
    return [
        {"cmd": "create", "id": TEXT_LAYER_ID, "priority": 20, "type": 1017},
        {"cmd": "package", "id": TEXT_LAYER_ID, "hex": layer_package(0).hex()},
        {"cmd": "create", "id": BAR_LAYER_ID, "priority": 20, "type": 1017},
        {"cmd": "package", "id": BAR_LAYER_ID, "hex": layer_package(1, BAR_RECT, fixed=True).hex()},
        {"cmd": "create", "id": CARD_SCROLL_ID, "priority": 20, "type": 1013,
         "attributes": {"0": size_value(0, 0)}},
        {"cmd": "package", "id": CARD_SCROLL_ID, "hex": (b"\x00" + rc.int_rect(CARD_RECT)).hex()},
        {"cmd": "package", "id": CARD_SCROLL_ID, "hex": (b"\x01" + rc.int_size(CARD_RECT[2:])).hex()},
        {"cmd": "create", "id": TEXT_FIELD_ID, "priority": 20, "type": 1014,
         "attributes": {"4": FACE_FAMILY, "5": float(FACE_SIZE), "6": {"t": "i32", "v": FACE_TEXT_COLOR - (1 << 32)},
                        "11": "Say something", "13": "note", "16": 4}},
        {"cmd": "package", "id": TEXT_FIELD_ID, "hex": (b"\x00" + struct.pack("<I", MAIN_FRAME_ID)).hex()},
        {"cmd": "package", "id": TEXT_FIELD_ID, "hex": "0101"},
        {"cmd": "package", "id": TEXT_FIELD_ID, "hex": (b"\x05" + rc.int_rect(TEXT_FIELD_RECT)).hex()},
        {"cmd": "package", "id": TEXT_FIELD_ID, "hex": field_layer_info.hex()},
    ]


# The media player and the document element.

MEDIA_ID = 0x80000034
DOCUMENT_ID = 0x80000035
MEDIA_RECT = (248, 120, 208, 117)
MEDIA_SOURCE = "https://media.example.com/clips/harbour.mp4"
MEDIA_HEADERS = "X-Playback-Session: demo-7"
MEDIA_COOKIE = "media_session=demo-cookie-7"
MEDIA_SEEK_TO = 30.0
# The document element sits beside the child frame, just below the drawn
# part of the page (reached by scrolling: 300 points bring both its pages
# above the fixed bar); its pages are as wide as the element, so the device
# shows them at scale 1 (below the "Open in ..." bar, one page gap apart).
DOCUMENT_RECT = (256, 402, 216, 360)
DOCUMENT_NAME = "harbour-timetable.pdf"
DOCUMENT_PAGE_SIZE = (216, 120)
DOCUMENT_TIMES = ["%02d:%02d" % (h, m) for h in range(6, 22) for m in (0, 30)]


def document_pdf():
    """The document's file: a two-page timetable drawn by pycairo (fixed
    dates, so the bytes are the same on every run)."""
    import cairo
    out = io.BytesIO()
    width, height = DOCUMENT_PAGE_SIZE
    surface = cairo.PDFSurface(out, width, height)
    for key in (cairo.PDFMetadata.CREATE_DATE, cairo.PDFMetadata.MOD_DATE):
        surface.set_metadata(key, "2026-01-01T00:00:00Z")
    surface.set_metadata(cairo.PDFMetadata.TITLE, "Harbour ferry timetable")
    cr = cairo.Context(surface)
    cr.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_BOLD)
    halves = (DOCUMENT_TIMES[:len(DOCUMENT_TIMES) // 2], DOCUMENT_TIMES[len(DOCUMENT_TIMES) // 2:])
    bands = ((0x0E / 255, 0x74 / 255, 0x90 / 255), (0xB4 / 255, 0x53 / 255, 0x09 / 255))
    for page, (times, band) in enumerate(zip(halves, bands)):
        cr.set_source_rgb(1, 1, 1)
        cr.paint()
        cr.set_source_rgb(*band)
        cr.rectangle(0, 0, width, 32)
        cr.fill()
        cr.set_source_rgb(1, 1, 1)
        cr.set_font_size(13)
        cr.move_to(12, 21)
        cr.show_text("Harbour ferries %d/2" % (page + 1))
        cr.set_source_rgb(0.12, 0.16, 0.22)
        cr.set_font_size(10)
        for i, time in enumerate(times):
            x, y = 12 + (i // 4) * 50, 52 + (i % 4) * 15
            cr.move_to(x, y)
            cr.show_text(time)
        cr.set_source_rgb(*band)
        cr.rectangle(12, height - 12, width - 24, 4)
        cr.fill()
        cr.show_page()
    surface.finish()
    return out.getvalue()


def document_chunks():
    """The document's file in three chunks, as the server streams it."""
    data = document_pdf()
    third = len(data) // 3
    return [data[:third], data[third:2 * third], data[2 * third:]]


def media_element_commands():
    """The player with its frame, rectangle and source, and the document with
    its name, three chunks and its end."""
    return (media.media_player_commands(MEDIA_ID, MAIN_FRAME_ID, MEDIA_RECT, MEDIA_SOURCE, MEDIA_HEADERS,
                                        MEDIA_COOKIE) +
            media.external_object_commands(DOCUMENT_ID, MAIN_FRAME_ID, DOCUMENT_RECT, DOCUMENT_NAME,
                                           document_chunks()))


def media_step_command(step):
    return media.media_player_step(MEDIA_ID, step, MEDIA_SEEK_TO if step == "seek" else None)


def clear_field_command():
    """The patch that clears the text field's place after the render layer
    holding the face text, so that the native field under the page shows
    and takes touches there."""
    commands = trace_commands()
    index = next(i for i, c in enumerate(commands)
                 if c[0] == "leave_render_layer_node" and commands[i - 1][1] == FACE_FONT_ID)
    clear = ["clear_object_background", TEXT_FIELD_ID, list(TEXT_FIELD_RECT), list(TEXT_FIELD_RECT[:2]), True]
    return {"cmd": "gc_patch", "id": CONTEXT_ID, "dirty": list(TEXT_FIELD_RECT),
            "operations": [[index, 1, [commands[index], clear]]]}


def separate_command():
    return {"cmd": "package", "id": TEXT_LAYER_ID, "hex": layer_package(1).hex()}


def with_elements(commands):
    """The trace with the card inside the scroll node and the face text
    inside the render layer."""
    out, in_card = [], False
    for command in commands:
        if command[0] == "enter_render_node" and command[1] == list(CARD_RECT):
            out.append(["enter_scroll_node", CARD_SCROLL_ID, [0, 0]])
            in_card = True
        if command[0] == "set_fill_color" and command[1] == FACE_TEXT_COLOR:
            out.append(["enter_render_layer_node", TEXT_LAYER_ID, list(TEXT_LAYER_RECT), list(TEXT_LAYER_RECT[:2])])
        out.append(command)
        if command[0] == "draw_text_glyphs" and command[1] == FACE_FONT_ID:
            out.append(["leave_render_layer_node"])
        if command[0] == "leave_render_node" and in_card:
            out.append(["leave_scroll_node"])
            in_card = False
    return out


def overlay_index():
    return next(i for i, c in enumerate(trace_commands()) if c[0] == "fill_rect_with_color" and c[2] == OVERLAY_BEFORE)


# The star's card is the page's button: a click on it (the peer's page input
# role) is answered with a patch that shows it pressed.
BUTTON_RECT = (24, 88, 200, 200)


# What a long press finds on the page (the engine's highlight answer): the
# header links to the site, the PNG is a linked image, the JPEG an image
# alone; the card (the page's button) and the rest of the page hold neither,
# and their answer is the page's whole block.
HOME_LINK = "https://talvo.test/"
GALLERY_LINK = "https://talvo.test/gallery?photo=star&size=large#top"
PNG_IMAGE_URL = "https://talvo.test/images/star.png"
JPEG_IMAGE_URL = "https://talvo.test/images/gradient.jpg"


def long_press_element(x, y):
    """The element under page point (x, y): {rect, link, image, image_id}."""
    def inside(rect):
        return rect[0] <= x < rect[0] + rect[2] and rect[1] <= y < rect[1] + rect[3]
    elements = [
        ([0, 0, WIDTH, 64], HOME_LINK, "", 0),
        ([PNG_AT[0], PNG_AT[1], IMAGE_W, IMAGE_H], GALLERY_LINK, PNG_IMAGE_URL, PNG_IMAGE_ID),
        ([JPEG_AT[0], JPEG_AT[1], IMAGE_W, IMAGE_H], "", JPEG_IMAGE_URL, JPEG_IMAGE_ID),
        (list(BUTTON_RECT), "", "", 0),
    ]
    for rect, link, image, image_id in elements:
        if inside(rect):
            return {"rect": rect, "link": link, "image": image, "image_id": image_id}
    return {"rect": [0, 0, WIDTH, CONTENT_HEIGHT], "link": "", "image": "", "image_id": 0}


def press_commands():
    """The patch that recolours the card as pressed."""
    index = next(i for i, c in enumerate(trace_commands()) if c[0] == "fill_rounded_rect" and c[6] == CARD)
    pressed = list(trace_commands()[index])
    pressed[6] = CARD_PRESSED
    return [{"cmd": "gc_patch", "id": CONTEXT_ID, "dirty": list(BUTTON_RECT), "operations": [[index, 1, [pressed]]]}]


# The page's drop-down list (a select element over the text field's line)
# and its file input: what the page's server sends when the user opens
# them. Neither is drawn; the client shows both natively.
SELECT_RECT = (256, 292, 192, 28)
SELECT_MENU = {"item_height": 20, "selected": 1, "multiple": False, "items": [
    {"label": "Red", "enabled": True},
    {"label": "Green", "enabled": True, "checked": True},
    {"label": "Blue", "enabled": True},
    {"label": "Violet (sold out)", "enabled": False},
    {"label": "Amber", "enabled": True},
]}
FILE_ACCEPT = "text/plain,image/*"


def select_commands(view_id):
    """The page view's drop-down list opening (view package 10)."""
    return [{"cmd": "view", "id": view_id, "kind": "show_popup_menu", "priority": 16,
             "fields": {"menu": SELECT_MENU, "bounds": list(SELECT_RECT)}}]


def file_chooser_commands(view_id):
    """The page's file input asking for one file (view package 20)."""
    return [{"cmd": "view", "id": view_id, "kind": "file_chooser", "priority": 16,
             "fields": {"multiple": False, "types": FILE_ACCEPT}}]


def peer_commands():
    cmds = []
    for oid, packages in path_packages().items():
        cmds.append({"cmd": "create", "id": oid, "priority": 20, "type": 1007})
        cmds += [{"cmd": "package", "id": oid, "hex": p.hex()} for p in packages]
    cmds.append({"cmd": "create", "id": HEADER_GRADIENT_ID, "priority": 20, "type": 1004})
    cmds.append({"cmd": "package", "id": HEADER_GRADIENT_ID,
                 "hex": rc.gradient_set(False, (0, 0), (WIDTH, 0), 0, 0, HEADER_STOPS).hex()})
    cmds.append({"cmd": "create", "id": SUN_GRADIENT_ID, "priority": 20, "type": 1004})
    cmds.append({"cmd": "package", "id": SUN_GRADIENT_ID,
                 "hex": rc.gradient_set(True, SUN_CENTER, SUN_CENTER, 0, SUN_RADIUS, SUN_STOPS).hex()})
    cmds.append({"cmd": "create", "id": OUTLINE_FONT_ID, "priority": 20, "type": 1003,
                 "attributes": {"0": 24, "1": {"t": "blob", "hex": "7461" * 8}}})
    cmds.append({"cmd": "package", "id": OUTLINE_FONT_ID, "hex": glyph_outlines_package(outline_glyphs()).hex()})
    cmds.append({"cmd": "create", "id": FACE_FONT_ID, "priority": 20, "type": 1003,
                 "attributes": {"0": FACE_SIZE, "1": {"t": "blob", "hex": "6661" * 8}, "3": FACE_FILE}})
    cmds.append({"cmd": "create", "id": CONTEXT_ID, "priority": 20, "type": 1002, "attributes": {"0": 1}})
    cmds += media_commands()
    cmds += element_commands()
    cmds += media_element_commands()
    cmds.append({"cmd": "create", "id": CHILD_CONTEXT_ID, "priority": 20, "type": 1002, "attributes": {"0": 1}})
    cmds.append({"cmd": "gc_size", "id": CHILD_CONTEXT_ID, "width": CHILD_FRAME_RECT[2],
                 "height": CHILD_FRAME_RECT[3]})
    cmds.append({"cmd": "gc_trace", "id": CHILD_CONTEXT_ID, "dirty": [0, 0] + CHILD_FRAME_RECT[2:],
                 "commands": CHILD_COMMANDS})
    cmds.append({"cmd": "gc_size", "id": CONTEXT_ID, "width": WIDTH, "height": CANVAS_HEIGHT})
    cmds.append({"cmd": "gc_trace", "id": CONTEXT_ID, "dirty": [0, 0, WIDTH, CANVAS_HEIGHT],
                 "commands": trace_commands()})
    cmds.append({"cmd": "gc_patch", "id": CONTEXT_ID, "dirty": [300, 130, 120, 120], "operations": [
        [overlay_index(), 1, [["fill_rect_with_color", [300, 130, 120, 120], OVERLAY_AFTER]]]]})
    return cmds


# The reference picture.

def argb(cr, value, alpha=1.0):
    cr.set_source_rgba(((value >> 16) & 255) / 255, ((value >> 8) & 255) / 255, (value & 255) / 255,
                       ((value >> 24) & 255) / 255 * alpha)


def rounded_rect(cr, x, y, w, h, r):
    k = 0.448
    right, bottom = x + w, y + h
    cr.move_to(x + r, y)
    cr.line_to(right - r, y)
    cr.curve_to(right - r * k, y, right, y + r * k, right, y + r)
    cr.line_to(right, bottom - r)
    cr.curve_to(right, bottom - r * k, right - r * k, bottom, right - r, bottom)
    cr.line_to(x + r, bottom)
    cr.curve_to(x + r * k, bottom, x, bottom - r * k, x, bottom - r)
    cr.line_to(x, y + r)
    cr.curve_to(x, y + r * k, x + r * k, y, x + r, y)
    cr.close_path()


def draw_reference(path):
    import cairo

    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, WIDTH, CANVAS_HEIGHT)
    cr = cairo.Context(surface)
    argb(cr, BACKGROUND)
    cr.rectangle(0, 0, WIDTH, HEIGHT)
    cr.fill()

    header = cairo.LinearGradient(0, 0, WIDTH, 0)
    for offset, (r, g, b, a) in HEADER_STOPS:
        header.add_color_stop_rgba(offset, r, g, b, a)
    header.set_extend(cairo.EXTEND_PAD)
    cr.rectangle(0, 0, WIDTH, 64)
    cr.set_source(header)
    cr.fill()

    sun = cairo.RadialGradient(SUN_CENTER[0], SUN_CENTER[1], 0, SUN_CENTER[0], SUN_CENTER[1], SUN_RADIUS)
    for offset, (r, g, b, a) in SUN_STOPS:
        sun.add_color_stop_rgba(offset, r, g, b, a)
    sun.set_extend(cairo.EXTEND_PAD)
    cr.arc(SUN_CENTER[0], SUN_CENTER[1], SUN_RADIUS, 0, 2 * math.pi)
    cr.set_source(sun)
    cr.fill()

    rounded_rect(cr, 24, 88, 200, 200, 16)
    argb(cr, CARD)
    cr.fill()

    points = star_points()
    cr.move_to(STAR_ORIGIN[0] + points[0][0], STAR_ORIGIN[1] + points[0][1])
    for x, y in points[1:]:
        cr.line_to(STAR_ORIGIN[0] + x, STAR_ORIGIN[1] + y)
    cr.close_path()
    argb(cr, STAR_FILL)
    cr.fill_preserve()
    argb(cr, STAR_STROKE)
    cr.set_line_width(3)
    cr.stroke()

    cr.save()
    cr.rectangle(256, 88, 200, 200)
    cr.clip()
    cr.translate(356, 188)
    cr.rotate(ROTATION)
    cr.rectangle(-80, -80, 160, 160)
    argb(cr, SQUARE)
    cr.fill()
    cr.restore()

    cr.rectangle(300, 130, 120, 120)
    argb(cr, OVERLAY_AFTER, 0.5)
    cr.fill()

    ox, oy = WAVE_ORIGIN
    cr.move_to(ox, oy)
    # The quadratic curve as its cubic equivalent.
    c1 = (ox + 2 / 3 * 40, oy + 2 / 3 * -30)
    c2 = (ox + 80 + 2 / 3 * (40 - 80), oy + 2 / 3 * -30)
    cr.curve_to(c1[0], c1[1], c2[0], c2[1], ox + 80, oy)
    cr.curve_to(ox + 110, oy + 25, ox + 150, oy + 25, ox + 180, oy)
    cr.line_to(ox + 200, oy - 10)
    argb(cr, WAVE_STROKE)
    cr.set_line_width(4)
    cr.stroke()

    draw_media_reference(cr)
    draw_reference_text(cr)
    # The fixed bar where the page's own drawing has it; the child frame's
    # hole stays clear, as the rest below the drawn part.
    for command in bar_commands():
        if command[0] == "fill_rect_with_color":
            argb(cr, command[2])
            cr.rectangle(*command[1])
            cr.fill()
    surface.write_to_png(path)


def draw_reference_text(cr):
    import cairo

    argb(cr, OUTLINE_TEXT_COLOR)
    for i, gid in enumerate(OUTLINE_TEXT_GLYPHS):
        ox, oy = OUTLINE_TEXT_PEN[0] + i * OUTLINE_ADVANCE, OUTLINE_TEXT_PEN[1]
        for e in outline_glyphs()[gid]:
            if e[0] == "M":
                cr.move_to(ox + e[1], oy + e[2])
            elif e[0] == "L":
                cr.line_to(ox + e[1], oy + e[2])
            elif e[0] == "Q":
                x0, y0 = cr.get_current_point()
                cx, cy, x, y = ox + e[1], oy + e[2], ox + e[3], oy + e[4]
                cr.curve_to(x0 + 2 / 3 * (cx - x0), y0 + 2 / 3 * (cy - y0), x + 2 / 3 * (cx - x), y + 2 / 3 * (cy - y),
                            x, y)
            elif e[0] == "C":
                cr.curve_to(ox + e[1], oy + e[2], ox + e[3], oy + e[4], ox + e[5], oy + e[6])
            else:
                cr.close_path()
    cr.set_fill_rule(cairo.FILL_RULE_WINDING)
    cr.fill()

    ids, advances = face_run()
    glyphs, x = [], FACE_TEXT_PEN[0]
    for gid, advance in zip(ids, advances):
        glyphs.append(cairo.Glyph(gid, x, FACE_TEXT_PEN[1]))
        x += advance
    cr.set_scaled_font(face_scaled_font())
    argb(cr, FACE_TEXT_COLOR)
    cr.show_glyphs(glyphs)


def i32(value):
    """An id above 2^31 as the int32 with the same bits."""
    return {"t": "i32", "v": value - (1 << 32) if value >= (1 << 31) else value}


def frame_commands(view_id):
    """The page's frames for the engine's page view, and the video named in
    its frame."""
    return [
        {"cmd": "create", "id": MAIN_FRAME_ID, "priority": 16, "type": "frame",
         "attributes": {"0": 0, "2": i32(view_id), "7": i32(CONTEXT_ID), "11": 0}},
        {"cmd": "create", "id": CHILD_FRAME_ID, "priority": 16, "type": "frame",
         "attributes": {"0": i32(MAIN_FRAME_ID), "2": i32(view_id), "7": i32(CHILD_CONTEXT_ID)}},
        {"cmd": "view", "id": view_id, "kind": "main_frame_id", "fields": {"frame": MAIN_FRAME_ID}},
        {"cmd": "frame", "id": MAIN_FRAME_ID, "kind": "frame_rect", "fields": {"rect": [0, 0, WIDTH, HEIGHT]}},
        {"cmd": "frame", "id": MAIN_FRAME_ID, "kind": "content_size", "fields": {"size": [WIDTH, CONTENT_HEIGHT]}},
        {"cmd": "frame", "id": CHILD_FRAME_ID, "kind": "frame_rect", "fields": {"rect": CHILD_FRAME_RECT}},
        {"cmd": "frame", "id": CHILD_FRAME_ID, "kind": "content_size", "fields": {"size": CHILD_FRAME_RECT[2:]}},
        # The video is an element of the main frame, named once it exists,
        # and its rectangle there.
        {"cmd": "set", "id": VIDEO_ID, "priority": 20, "attributes": {"0": i32(MAIN_FRAME_ID)}},
        {"cmd": "package", "id": VIDEO_ID, "priority": 20,
         "hex": (b"\x04" + rc.int_rect((VIDEO_AT[0], VIDEO_AT[1], VIDEO_W, VIDEO_H))).hex()},
    ]


PAGE_TITLE = "Talvo demo page"


def load_commands(view_id, url, history=None):
    """What a loading page reports to its view, in order: loading started,
    its title (attribute 1), a new navigation to url, full progress, the
    history (a one-entry one, or history = (items, index) as restored, the
    loaded entry titled with the page's title) and loading stopped."""
    items, index = [[url, PAGE_TITLE]], 0
    if history is not None:
        items = [[u, PAGE_TITLE if i == history[1] else t] for i, (u, t) in enumerate(history[0])]
        index = history[1]
    return [
        {"cmd": "view", "id": view_id, "kind": "loading_state", "fields": {"state": 1}},
        {"cmd": "set", "id": view_id, "priority": 16, "attributes": {"1": PAGE_TITLE}},
        {"cmd": "view", "id": view_id, "kind": "new_navigation",
         "fields": {"url": url, "can_go_forward": index + 1 < len(items), "can_go_back": index > 0}},
        {"cmd": "view", "id": view_id, "kind": "progress", "fields": {"progress": 100}},
        {"cmd": "view", "id": view_id, "kind": "navigation_history",
         "fields": {"index": index, "items": items}},
        {"cmd": "view", "id": view_id, "kind": "loading_state", "fields": {"state": 0}},
    ]


# The page's plug-in object: an embedded plug-in that the rendering server
# runs in a plug-in host of its own; the device reaches that host itself.

PLUGIN_ID = 0x80000040
PLUGIN_SESSION_ID = "talvo-demo-plugin-1"
PLUGIN_INSTANCE_ID = 1
PLUGIN_RECT = (20, 300, 320, 240)


def plugin_commands(host):
    """The plug-in object (type 1016): the host, the plug-in session id and
    the instance id as attributes 0 to 2, visible, opaque, then its frame
    rectangle (package 3)."""
    return [
        {"cmd": "create", "id": PLUGIN_ID, "priority": 20, "type": 1016,
         "attributes": {"0": host, "1": PLUGIN_SESSION_ID, "2": PLUGIN_INSTANCE_ID, "3": i32(MAIN_FRAME_ID),
                        "4": 1, "6": 0, "7": 1.0}},
        {"cmd": "package", "id": PLUGIN_ID, "hex": (b"\x03" + rc.int_rect(PLUGIN_RECT)).hex()},
    ]


def plugin_end_commands():
    return [{"cmd": "delete", "id": PLUGIN_ID, "priority": 20}]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--commands", action="store_true")
    group.add_argument("--frames", type=int, metavar="VIEW_ID")
    group.add_argument("--reference")
    group.add_argument("--separate", action="store_true")
    group.add_argument("--clear-field", action="store_true")
    group.add_argument("--media-step", choices=["play", "pause", "seek"])
    group.add_argument("--plugin", metavar="HOST:PORT")
    group.add_argument("--plugin-end", action="store_true")
    group.add_argument("--video-replay", action="store_true")
    group.add_argument("--video-ivf", metavar="OUT.ivf")
    group.add_argument("--select", type=int, metavar="VIEW_ID")
    group.add_argument("--file-chooser", type=int, metavar="VIEW_ID")
    group.add_argument("--document", metavar="OUT.pdf")
    args = ap.parse_args(argv)
    if args.select is not None or args.file_chooser is not None:
        for cmd in (select_commands(args.select) if args.select is not None
                    else file_chooser_commands(args.file_chooser)):
            print(json.dumps(cmd, separators=(",", ":")))
        return 0
    if args.document:
        with open(args.document, "wb") as f:
            f.write(document_pdf())
        return 0
    if args.separate:
        print(json.dumps(separate_command(), separators=(",", ":")))
    elif args.clear_field:
        print(json.dumps(clear_field_command(), separators=(",", ":")))
    elif args.media_step:
        print(json.dumps(media_step_command(args.media_step), separators=(",", ":")))
    elif args.plugin or args.plugin_end:
        for cmd in plugin_commands(args.plugin) if args.plugin else plugin_end_commands():
            print(json.dumps(cmd, separators=(",", ":")))
    elif args.video_replay:
        for cmd in video_replay_commands():
            print(json.dumps(cmd, separators=(",", ":")))
    elif args.video_ivf:
        with open(args.video_ivf, "wb") as f:
            f.write(video_ivf())
    elif args.commands or args.frames is not None:
        for cmd in peer_commands() if args.commands else frame_commands(args.frames):
            print(json.dumps(cmd, separators=(",", ":")))
    else:
        draw_reference(args.reference)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
