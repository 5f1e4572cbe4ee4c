"""Golden-byte tests of the peer's reading of the text-control packages the
engine sends (render_peer.decode_text_control_package). Every byte vector is
written by hand from the wire form: the kind byte, then the fields
little-endian; flags one byte; the rectangle a tagged blob of four int32s
(0e, length 10, the payload); the text every byte after the revision.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import render_peer  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class TextControlPackageTest(unittest.TestCase):
    CASES = [
        ("00 07000000", "parent_frame", {"frame": 7}),
        ("01 01", "visible", {"visible": True}),
        ("02 02000000 4861", "text", {"revision": 2, "text": "Ha"}),
        ("02 01000000", "text", {"revision": 1, "text": ""}),
        ("02 01000000 68c3a9", "text", {"revision": 1, "text": "h\u00e9"}),
        ("03 03000000 ffffffff", "selection", {"start": 3, "end": -1}),
        ("04 01 00", "focus", {"focused": True, "from_user_gesture": False}),
        ("05 0e10 01000000 02000000 03000000 fcffffff", "frame_rect", {"rect": [1, 2, 3, -4]}),
    ]

    def test_packages(self):
        for hex_text, name, fields in self.CASES:
            with self.subTest(hex_text):
                out = render_peer.decode_text_control_package(h(hex_text))
                self.assertNotIn("error", out)
                self.assertEqual(name, out["name"])
                self.assertEqual(fields, out["fields"])

    def test_broken_packages_are_named(self):
        for hex_text in ["", "00 0700", "01", "03 01000000", "04 01", "05 0e08 01000000 02000000", "06 00",
                         "02 0100"]:
            with self.subTest(hex_text):
                self.assertIn("error", render_peer.decode_text_control_package(h(hex_text)))


if __name__ == "__main__":
    unittest.main()
