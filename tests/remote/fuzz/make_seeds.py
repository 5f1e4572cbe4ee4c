#!/usr/bin/python3
"""Writes seed inputs of the render-command fuzzer into the directory given:
small traces of every command family, framed by the test peer's encoder.
Each seed starts with the byte that chooses the block split."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'testing', 'peers'))
import render_commands as rc  # noqa: E402

M = [2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 6, 0, 1]

SEEDS = [
    rc.commands(rc.save(), rc.fill_rect((0, 0, 10, 10)), rc.restore()) + rc.END,
    rc.commands(rc.enter_render_node((0, 0, 100, 100), True), rc.clip_with_rect((1, 2, 3, 4)),
                rc.leave_render_node()),
    rc.commands(rc.set_fill_color(0x80FF0000), rc.set_shadow((1, 1), 2, None), rc.set_ctm(M), rc.concat_ctm(None)),
    rc.commands(rc.draw_text_glyphs(1, (0, 0), [1, 2, 3], [1.0, 1.0, 1.0], [(0, 0)] * 3),
                rc.draw_text_glyphs_fallback(1, (0, 0), 'abc', [1.0, 2.0])),
    rc.commands(rc.draw_convex_polygon([(i, i) for i in range(260)], True), rc.set_line_dash([1.0, 2.0], 0.5)),
    rc.commands(rc.begin_filter_effect((0, 0, 5, 5), [rc.filter_effect(1, 0.5), rc.filter_effect(10, 0, 1, 2, 3,
                                                                                                  0xFF000000)]),
                rc.end_filter_effect(), rc.debug('x' * 300)),
    rc.commands(rc.draw_image_pattern(5, (0, 0, 4, 4), (0, 0, 2, 2), M, (1, 1)),
                rc.fill_rounded_rect((0, 0, 9, 9), (1, 1), (2, 2), (3, 3), (4, 4), 0xFF00FF00),
                rc.enter_scroll_node(3, (0, 10)), rc.enter_render_layer_node(4, (0, 0, 1, 1), (0, 0)),
                rc.clear_object_background(6, (0, 0, 1, 1), (2, 2), True)),
    # The end marker in the three-byte length form, last in the input.
    rc.commands(rc.save()) + b'\xff\x00\x00',
]


def main():
    out = os.path.join(sys.argv[1], 'RenderCommandFuzzer')
    os.makedirs(out, exist_ok=True)
    for index, seed in enumerate(SEEDS):
        with open(os.path.join(out, 'seed%02d' % index), 'wb') as f:
            f.write(bytes([index * 37 % 256]) + seed)


if __name__ == '__main__':
    main()
