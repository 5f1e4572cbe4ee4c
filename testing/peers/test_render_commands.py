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


class ObjectPackageTest(unittest.TestCase):
    def test_path_packages(self):
        self.assertEqual(bytes.fromhex("0a 0e08 00002041 0000a041"), rc.path_move_to((10, 20)))
        self.assertEqual(bytes.fromhex("00 0e08 00000000 00000000 0000a040 00000000 0000803f 01"),
                         rc.path_add_arc((0, 0), 5, 0, 1, True))
        self.assertEqual(bytes.fromhex("07 2a000000"), rc.path_assign(42))
        self.assertEqual(b"\x09", rc.path_close_subpath())
        self.assertEqual(bytes.fromhex("0c 0e01 00"), rc.path_transform(None))

    def test_gradient_package(self):
        body = rc.gradient_set(False, (0, 0), (100, 0), 0, 0,
                               [(0, (1, 0, 0, 1)), (1, (0, 0, 1, 1))], spread=2)
        self.assertEqual(bytes.fromhex("00 00 0e08 00000000 00000000 0e08 0000c842 00000000 00000000 00000000"
                                       " 0f02 0e14 00000000 0000803f 00000000 00000000 0000803f"
                                       " 0e14 0000803f 00000000 00000000 0000803f 0000803f 02 0e01 00"), body)


if __name__ == "__main__":
    unittest.main()
