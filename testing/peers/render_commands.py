"""Render-command encoder for the rendering-server test peer.

Builds the bytes a rendering server sends for render commands, written from
the wire description alone (standard library only; no code shared with the
device):

- framing: the body length in one byte (1 to 254), or 255 then two bytes
  (255 to 65534), or 255, then 65535 in two bytes, then four bytes; a single
  0 byte means that no command follows;
- body: the command type byte, then the fields of that type back to back;
- fields: bool and enumerations one byte (the text drawing mode four), int,
  unsigned and float four bytes little-endian, object references as 4-byte
  ids, lists as a one-byte count (255 then a four-byte count from 255 on)
  followed by the elements, value types as one tagged blob value.

Tagged values: tag byte, then payload; strings, blobs and arrays up to 255
bytes (elements) use the short form (tag + 10, one length byte), longer ones
the long form (four-byte length).

Each command function returns the command's body; frame() prefixes the
length and commands() frames a sequence. Rectangles, points and sizes are
tuples; colours are 0xAARRGGBB integers (None: no colour); matrices are 16
numbers row by row (None: the identity).
"""

import struct

END = b"\x00"


# Tagged values.

def _sized(long_tag, length):
    if length <= 255:
        return bytes([long_tag + 10, length])
    return bytes([long_tag]) + struct.pack("<I", length)


def t_null():
    return b"\x00"


def t_int32(value):
    return b"\x02" + struct.pack("<i", value)


def t_double(value):
    return b"\x03" + struct.pack("<d", value)


def t_int64(value):
    return b"\x06" + struct.pack("<q", value)


def t_string(text):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return _sized(1, len(data)) + data


def t_blob(data):
    return _sized(4, len(data)) + bytes(data)


def t_array(elements):
    return _sized(5, len(elements)) + b"".join(elements)


# Value types: one tagged blob of their little-endian fields.

def int_point(p):
    return t_blob(struct.pack("<ii", *p))


int_size = int_point


def int_rect(r):
    return t_blob(struct.pack("<iiii", *r))


def float_point(p):
    return t_blob(struct.pack("<ff", *p))


float_size = float_point


def float_rect(r):
    return t_blob(struct.pack("<ffff", *r))


def color_blob(argb):
    if argb is None:
        return b"\x00"
    return bytes([1, (argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255])


def color(argb):
    return t_blob(color_blob(argb))


def matrix(m):
    if m is None:
        return t_blob(b"\x00")
    return t_blob(b"\x01\x00\x00\x00" + struct.pack("<16d", *m))


def filter_effect(kind, amount=0.0, std_deviation=0.0, dx=0.0, dy=0.0, argb=0):
    """The blob of one filter effect (a list travels as t_array of t_blob)."""
    if kind == 0:
        return b"\x00"
    if kind <= 8:
        return bytes([kind]) + struct.pack("<f", amount)
    if kind == 9:
        return bytes([kind]) + struct.pack("<f", std_deviation)
    return (bytes([kind]) + struct.pack("<fff", std_deviation, dx, dy) +
            bytes([(argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255]))


# Scalars.

def u8(value):
    return struct.pack("<B", value & 255)


def boolean(value):
    return b"\x01" if value else b"\x00"


def i32(value):
    return struct.pack("<i", value)


def u32(value):
    return struct.pack("<I", value)


def f32(value):
    return struct.pack("<f", value)


def list_count(count):
    if count < 255:
        return bytes([count])
    return b"\xff" + struct.pack("<I", count)


# Framing.

def length_prefix(length):
    if length < 255:
        return bytes([length])
    if length < 65535:
        return b"\xff" + struct.pack("<H", length)
    return b"\xff\xff\xff" + struct.pack("<I", length)


def frame(body):
    return length_prefix(len(body)) + body


def commands(*bodies):
    """The bodies framed back to back (no end marker)."""
    return b"".join(frame(body) for body in bodies)


# Commands, by type.

def _cmd(kind, *fields):
    return bytes([kind]) + b"".join(fields)


def enter_render_node(rect, listens_for_touch=False):
    return _cmd(2, int_rect(rect), boolean(listens_for_touch))


def leave_render_node():
    return _cmd(3)


def save():
    return _cmd(4)


def restore():
    return _cmd(5)


def begin_transparency_layer(opacity):
    return _cmd(6, f32(opacity))


def end_transparency_layer():
    return _cmd(7)


def add_inner_rounded_rect_clip(rect, thickness):
    return _cmd(8, int_rect(rect), i32(thickness))


def clear_shadow():
    return _cmd(9)


def clear_rect(rect):
    return _cmd(10, float_rect(rect))


def clip_with_rect(rect, region_op=1):
    return _cmd(11, float_rect(rect), u8(region_op))


def clip_with_path(origin, path_id):
    return _cmd(12, float_point(origin), u32(path_id))


def canvas_clip(origin, path_id):
    return _cmd(13, float_point(origin), u32(path_id))


def clip_out_with_rect(rect):
    return _cmd(14, int_rect(rect))


def clip_out_with_path(origin, path_id):
    return _cmd(15, float_point(origin), u32(path_id))


def clip_path(origin, path_id, wind_rule):
    return _cmd(16, float_point(origin), u32(path_id), u8(wind_rule))


def clip_to_image_buffer(rect, context_id):
    return _cmd(17, float_rect(rect), u32(context_id))


def draw_convex_polygon(points, antialias):
    return _cmd(18, list_count(len(points)), b"".join(float_point(p) for p in points), boolean(antialias))


def draw_ellipse(rect):
    return _cmd(19, int_rect(rect))


def draw_focus_ring(rects, width, offset, argb):
    return _cmd(20, list_count(len(rects)), b"".join(int_rect(r) for r in rects), i32(width), i32(offset),
                color(argb))


def draw_line(start, end):
    return _cmd(21, int_point(start), int_point(end))


def draw_line_for_text_checking(origin, width, style):
    return _cmd(22, float_point(origin), f32(width), i32(style))


def draw_line_for_text(origin, width, printing):
    return _cmd(23, float_point(origin), f32(width), boolean(printing))


def draw_rect(rect):
    return _cmd(24, int_rect(rect))


def fill_path(origin, path_id):
    return _cmd(25, float_point(origin), u32(path_id))


def fill_rect(rect):
    return _cmd(26, float_rect(rect))


def fill_rect_with_color(rect, argb, color_space=0):
    return _cmd(27, float_rect(rect), color(argb), u8(color_space))


def fill_rounded_rect(rect, top_left, top_right, bottom_left, bottom_right, argb, color_space=0):
    return _cmd(28, int_rect(rect), int_size(top_left), int_size(top_right), int_size(bottom_left),
                int_size(bottom_right), color(argb), u8(color_space))


def set_alpha(alpha):
    return _cmd(29, f32(alpha))


def set_composite_operation(op):
    return _cmd(30, u8(op))


def set_image_interpolation_quality(quality):
    return _cmd(31, u8(quality))


def set_line_cap(cap):
    return _cmd(32, u8(cap))


def set_line_dash(lengths, phase):
    return _cmd(33, list_count(len(lengths)), b"".join(f32(x) for x in lengths), f32(phase))


def set_line_join(join):
    return _cmd(34, u8(join))


def set_miter_limit(limit):
    return _cmd(35, f32(limit))


def set_fill_color(argb, color_space=0):
    return _cmd(36, color(argb), u8(color_space))


def set_fill_gradient(gradient_id):
    return _cmd(37, u32(gradient_id))


def set_fill_pattern(pattern_id):
    return _cmd(38, u32(pattern_id))


def set_fill_rule(rule):
    return _cmd(39, u8(rule))


def set_shadow(offset, blur, argb, color_space=0, ignore_transforms=False):
    return _cmd(40, float_size(offset), f32(blur), color(argb), u8(color_space), boolean(ignore_transforms))


def set_stroke_color(argb, color_space=0):
    return _cmd(41, color(argb), u8(color_space))


def set_stroke_style(style):
    return _cmd(42, u8(style))


def set_stroke_thickness(thickness):
    return _cmd(43, f32(thickness))


def set_stroke_gradient(gradient_id):
    return _cmd(44, u32(gradient_id))


def set_stroke_pattern(pattern_id):
    return _cmd(45, u32(pattern_id))


def set_text_drawing_mode(mode):
    return _cmd(46, u32(mode))


def set_should_antialias(antialias):
    return _cmd(47, boolean(antialias))


def stroke_arc(rect, start_angle, angle_span):
    return _cmd(48, int_rect(rect), i32(start_angle), i32(angle_span))


def stroke_path(origin, path_id):
    return _cmd(49, float_point(origin), u32(path_id))


def stroke_rect(rect, line_width):
    return _cmd(50, float_rect(rect), f32(line_width))


def concat_ctm(m):
    return _cmd(51, matrix(m))


def set_ctm(m):
    return _cmd(52, matrix(m))


def scale(factors):
    return _cmd(53, float_size(factors))


def translate(offset):
    return _cmd(54, float_point(offset))


def rotate(radians):
    return _cmd(55, f32(radians))


def draw_image_bitmap(image_id, destination, source, color_space=0, op=2):
    return _cmd(56, u32(image_id), float_rect(destination), float_rect(source), u8(color_space), u8(op))


def draw_image_pattern(image_id, destination, tile, pattern_transform, phase, color_space=0, op=2):
    return _cmd(57, u32(image_id), float_rect(destination), float_rect(tile), matrix(pattern_transform),
                float_point(phase), u8(color_space), u8(op))


def draw_text_glyphs(font_id, origin, glyphs, advances, offsets=None):
    """Glyph ids (16-bit) and advances, one per glyph; offsets (x, y) pairs,
    one per glyph, or None."""
    body = _cmd(58, u32(font_id), float_point(origin), i32(len(glyphs)),
                struct.pack("<%dH" % len(glyphs), *glyphs), struct.pack("<%df" % len(advances), *advances))
    if offsets is not None:
        body += b"".join(struct.pack("<ff", *o) for o in offsets)
    return body


def draw_platform_control(kind, state, rect):
    return _cmd(59, u8(kind), i32(state), int_rect(rect))


def draw_embedded_object(object_id, rect):
    return _cmd(60, u32(object_id), int_rect(rect))


def enter_scroll_node(node_id, scroll_offset):
    return _cmd(61, u32(node_id), int_size(scroll_offset))


def leave_scroll_node():
    return _cmd(62)


def enter_scroll_part(part):
    return _cmd(63, u8(part))


def leave_scroll_part():
    return _cmd(64)


def clear_object_background(object_id, rect, position, has_position):
    return _cmd(65, u32(object_id), float_rect(rect), int_point(position), boolean(has_position))


def draw_pepper_object(object_id, rect):
    return _cmd(66, u32(object_id), int_rect(rect))


def debug(text):
    return _cmd(67, t_string(text))


def fill_ellipse(rect):
    return _cmd(68, float_rect(rect))


def stroke_ellipse(rect):
    return _cmd(69, float_rect(rect))


def enter_render_layer_node(layer_id, rect, position):
    return _cmd(70, u32(layer_id), int_rect(rect), int_point(position))


def leave_render_layer_node():
    return _cmd(71)


def begin_filter_effect(bounds, effects):
    """effects: blobs from filter_effect()."""
    return _cmd(72, float_rect(bounds), t_array([t_blob(e) for e in effects]))


def end_filter_effect():
    return _cmd(73)


def draw_text_glyphs_fallback(font_id, origin, text, advances, offsets=None):
    """UTF-8 text drawn with a platform font; the count is the number of
    advances."""
    body = _cmd(74, u32(font_id), float_point(origin), i32(len(advances)), t_string(text),
                struct.pack("<%df" % len(advances), *advances))
    if offsets is not None:
        body += b"".join(struct.pack("<ff", *o) for o in offsets)
    return body


# Packages of path objects (type 1007): one operation each, the kind byte
# first; points, sizes, rectangles and matrices as tagged blobs, floats raw,
# the bool one byte, object ids raw unsigned 32-bit.

def path_add_arc(center, radius, start_angle, end_angle, clockwise):
    return bytes([0]) + float_point(center) + f32(radius) + f32(start_angle) + f32(end_angle) + boolean(clockwise)


def path_add_arc_to(p1, p2, radius):
    return bytes([1]) + float_point(p1) + float_point(p2) + f32(radius)


def path_add_bezier_curve_to(control1, control2, end):
    return bytes([2]) + float_point(control1) + float_point(control2) + float_point(end)


def path_add_ellipse(rect):
    return bytes([3]) + float_rect(rect)


def path_add_line_to(point):
    return bytes([4]) + float_point(point)


def path_add_quad_curve_to(control, end):
    return bytes([5]) + float_point(control) + float_point(end)


def path_add_rect(rect):
    return bytes([6]) + float_rect(rect)


def path_assign(path_id):
    return bytes([7]) + u32(path_id)


def path_clear():
    return bytes([8])


def path_close_subpath():
    return bytes([9])


def path_move_to(point):
    return bytes([10]) + float_point(point)


def path_translate(size):
    return bytes([11]) + float_size(size)


def path_transform(m):
    return bytes([12]) + matrix(m)


# Packages of gradient objects (type 1004).

def gradient_stop(offset, rgba):
    """A colour stop: offset and straight red, green, blue, alpha, each 0 to 1."""
    return t_blob(struct.pack("<5f", offset, *rgba))


def gradient_set(radial, start, end, start_radius, end_radius, stops, spread=0, m=None):
    """stops: (offset, (r, g, b, a)) pairs."""
    return (bytes([0]) + boolean(radial) + float_point(start) + float_point(end) + f32(start_radius) +
            f32(end_radius) + t_array([gradient_stop(o, c) for o, c in stops]) + u8(spread) + matrix(m))


def gradient_set_transform(m):
    return bytes([1]) + matrix(m)
