#!/usr/bin/python3
"""Writes seed inputs of the render-trace fuzzer into the directory given.
Each seed is two bytes choosing where the trace ends, a trace (nested render
nodes, object backgrounds, draw-image commands) and a patch over it, framed
by the test peer's encoder."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'testing', 'peers'))
import render_commands as rc  # noqa: E402

CLOSE = bytes(9)
# The end marker in the three-byte length form: a length of 0 whose body
# (and type byte) does not exist, last in its data.
END_IN_THREE_BYTES = b'\xff\x00\x00'


def operation(index, count, *bodies):
    return struct.pack('<II', index, count) + rc.commands(*bodies) + rc.END


def seed(trace, patch):
    # The fuzzer splits at 2 + (first two bytes) % (size - 1).
    size = 2 + len(trace) + len(patch)
    return struct.pack('>H', len(trace) % (size - 1)) + trace + patch


TRACES = [
    rc.commands(rc.save(), rc.restore(), rc.clear_shadow(), rc.end_transparency_layer()) + rc.END,
    rc.commands(rc.enter_render_node((0, 0, 100, 100), True), rc.save(),
                rc.enter_render_node((10, 10, 20, 20)), rc.fill_rect((0, 0, 5, 5)), rc.leave_render_node(),
                rc.leave_render_node(), rc.enter_render_node((100, 100, 200, 200)),
                rc.draw_image_bitmap(5, (0, 0, 4, 4), (0, 0, 4, 4)), rc.leave_render_node()),
    rc.commands(rc.clear_object_background(7, (0, 0, 10, 10), (3, 4), True),
                rc.clear_object_background(7, (0, 0, 10, 10), (5, 6), True), rc.leave_render_node()),
    rc.commands(rc.save(), rc.restore()) + END_IN_THREE_BYTES,
]

PATCHES = [
    operation(1, 1, rc.leave_scroll_node(), rc.leave_scroll_part()) + operation(3, 0, rc.end_filter_effect()) + CLOSE,
    operation(0, 2) + operation(2, 1, rc.enter_render_node((5, 5, 5, 5)), rc.leave_render_node()) + CLOSE,
    operation(9, 0, rc.save()) + CLOSE,
    CLOSE,
    struct.pack('<II', 1, 0) + rc.commands(rc.save()) + END_IN_THREE_BYTES,
]


def main():
    out = os.path.join(sys.argv[1], 'RenderTraceFuzzer')
    os.makedirs(out, exist_ok=True)
    index = 0
    for trace in TRACES:
        for patch in PATCHES:
            with open(os.path.join(out, 'seed%02d' % index), 'wb') as f:
                f.write(seed(trace, patch))
            index += 1


if __name__ == '__main__':
    main()
