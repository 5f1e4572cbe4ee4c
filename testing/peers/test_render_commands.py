"""Wire vectors of the render-command encoder."""

import unittest

import render_commands as rc


class FramingTest(unittest.TestCase):
    def test_length_forms(self):
        cases = [
            (1, b"\x01"),
            (254, b"\xfe"),
            (255, b"\xff\xff\x00"),
            (65534, b"\xff\xfe\xff"),
            (65535, b"\xff\xff\xff\xff\xff\x00\x00"),
            (70000, b"\xff\xff\xff\x70\x11\x01\x00"),
        ]
        for length, prefix in cases:
            with self.subTest(length=length):
                framed = rc.frame(bytes(length))
                self.assertEqual(prefix, framed[:len(prefix)])
                self.assertEqual(len(prefix) + length, len(framed))

    def test_save_and_end(self):
        self.assertEqual(b"\x01\x04\x01\x05", rc.commands(rc.save(), rc.restore()))
        self.assertEqual(b"\x00", rc.END)


class BodyTest(unittest.TestCase):
    def test_set_alpha(self):
        self.assertEqual(b"\x1d\x00\x00\x00\x3f", rc.set_alpha(0.5))

    def test_empty_line_dash(self):
        self.assertEqual(b"\x21\x00\x00\x00\x80\x3f", rc.set_line_dash([], 1.0))

    def test_text_drawing_mode_takes_four_bytes(self):
        self.assertEqual(5, len(rc.set_text_drawing_mode(1)))

    def test_list_count_escape(self):
        body = rc.draw_convex_polygon([(i, 0) for i in range(300)], True)
        self.assertEqual(b"\x12\xff\x2c\x01\x00\x00", body[:6])

    def test_glyph_run_lengths(self):
        plain = rc.draw_text_glyphs(7, (0, 0), [1, 2, 3], [1.0, 1.0, 1.0])
        self.assertEqual(1 + 4 + 10 + 4 + 6 + 12, len(plain))
        with_offsets = rc.draw_text_glyphs(7, (0, 0), [1, 2, 3], [1.0] * 3, [(0, 0)] * 3)
        self.assertEqual(len(plain) + 24, len(with_offsets))

    def test_value_forms(self):
        self.assertEqual(b"\x0e\x10" + bytes([1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0]),
                         rc.int_rect((1, 2, 3, 4)))
        self.assertEqual(b"\x0e\x05\x01\xff\x00\x00\x80", rc.color(0x80FF0000))
        self.assertEqual(b"\x0e\x01\x00", rc.color(None))
        self.assertEqual(b"\x0e\x01\x00", rc.matrix(None))
        self.assertEqual(b"\x0e\x84\x01\x00\x00\x00", rc.matrix([0.0] * 16)[:6])
        self.assertEqual(b"\x0b\x03h\xc3", rc.t_string("h\u00e9")[:4])


if __name__ == "__main__":
    unittest.main()
