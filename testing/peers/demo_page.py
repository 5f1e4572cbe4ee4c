"""A small page for the rendering peer: the objects, trace and patch that a
rendering server sends for it, and the same page drawn independently with
pycairo as the reference picture.

  demo_page.py --commands            the peer's JSON commands, one per line
  demo_page.py --reference OUT.png   the page as it must look after the patch

The page uses render nodes, filled and stroked path objects built from every
kind of path package that draws, a linear and a radial gradient object,
rounded rectangles, a clip, a translation with a rotation and a global
alpha; the patch then recolours one shape. Content coordinates run from the
top-left corner, y downwards.
"""

import argparse
import json
import math
import sys

import render_commands as rc

WIDTH, HEIGHT = 480, 320

CONTEXT_ID = 0x80000010
STAR_ID = 0x80000011
WAVE_ID = 0x80000012
DISC_ID = 0x80000013
HEADER_GRADIENT_ID = 0x80000014
SUN_GRADIENT_ID = 0x80000015

BACKGROUND = 0xFFF4F1EA
CARD = 0xFFFFFFFF
STAR_FILL = 0xFFF59E0B
STAR_STROKE = 0xFF7C2D12
WAVE_STROKE = 0xFF2563EB
SQUARE = 0xFF10B981
OVERLAY_BEFORE = 0xFFEF4444
OVERLAY_AFTER = 0xFF8B5CF6
HEADER_STOPS = [(0.0, (0x1E / 255, 0x3A / 255, 0x8A / 255, 1.0)), (1.0, (0x0E / 255, 0xA5 / 255, 0xE9 / 255, 1.0))]
SUN_STOPS = [(0.0, (1.0, 1.0, 0.9, 1.0)), (0.6, (1.0, 0.85, 0.2, 1.0)), (1.0, (0.95, 0.55, 0.1, 1.0))]
SUN_CENTER = (430.0, 32.0)
SUN_RADIUS = 22.0
ROTATION = math.pi / 8
STAR_ORIGIN = (124.0, 188.0)
WAVE_ORIGIN = (24.0, 300.0)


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


def trace_commands():
    """The trace as [name, args..] lists for the peer's gc_trace."""
    return [
        ["fill_rect_with_color", [0, 0, WIDTH, HEIGHT], BACKGROUND],
        ["enter_render_node", [0, 0, WIDTH, 64], False],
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
    ]


def overlay_index():
    return next(i for i, c in enumerate(trace_commands()) if c[0] == "fill_rect_with_color" and c[2] == OVERLAY_BEFORE)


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
    cmds.append({"cmd": "create", "id": CONTEXT_ID, "priority": 20, "type": 1002, "attributes": {"0": 1}})
    cmds.append({"cmd": "gc_size", "id": CONTEXT_ID, "width": WIDTH, "height": HEIGHT})
    cmds.append({"cmd": "gc_trace", "id": CONTEXT_ID, "dirty": [0, 0, WIDTH, HEIGHT], "commands": trace_commands()})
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

    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, WIDTH, HEIGHT)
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

    surface.write_to_png(path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--commands", action="store_true")
    group.add_argument("--reference")
    args = ap.parse_args(argv)
    if args.commands:
        for cmd in peer_commands():
            print(json.dumps(cmd, separators=(",", ":")))
    else:
        draw_reference(args.reference)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
