"""Golden-byte tests of the media player and external object packages the
peer builds and of its reading of the media player packages the engine
sends. Every byte vector is written by hand from the wire form: the kind
byte; a flag one byte; a float 4 bytes IEEE and an id 4 bytes, both
little-endian; a rectangle a tagged blob of four int32s (0e, length 10);
strings tagged (0b and one length byte, or 01 and four).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_elements as media  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class MediaPlayerPackageTest(unittest.TestCase):
    BUILT = [
        (media.media_parent_frame(0x80000020), "00 20000080"),
        (media.media_source("https://a/", "H: 1", "c=1"), "01 0b0a 68747470733a2f2f612f 0b04 483a2031 0b03 633d31"),
        (media.media_flag(media.PLAY_STATE, True), "03 01"),
        (media.media_float(media.CURRENT_TIME, 2.5), "04 00002040"),
        (media.media_float(media.RATE, 1.5), "0c 0000c03f"),
        (media.media_frame_rect((1, 2, 3, -4)), "05 0e10 01000000 02000000 03000000 fcffffff"),
    ]

    def test_built_packages(self):
        for built, hex_text in self.BUILT:
            with self.subTest(hex_text):
                self.assertEqual(h(hex_text), built)

    DEVICE = [
        ("00 07000000", "parent_frame", {"frame": 7}),
        ("02 01", "load_state", {"value": True}),
        ("03 00", "play_state", {"value": False}),
        ("0d 01", "stall", {"value": True}),
        ("04 00002040", "current_time", {"value": 2.5}),
        ("0c 0000c03f", "rate", {"value": 1.5}),
        ("05 0e10 01000000 02000000 03000000 fcffffff", "frame_rect", {"rect": [1, 2, 3, -4]}),
        ("01 0b01 61 0b02 4831 01 03000000 633d31", "source", {"source": "a", "headers_bytes": 2, "cookie_bytes": 3}),
        ("08", "enter_fullscreen", {}),
        ("09", "exit_fullscreen", {}),
    ]

    def test_device_packages(self):
        for hex_text, name, fields in self.DEVICE:
            with self.subTest(hex_text):
                out = media.decode_media_player_package(h(hex_text))
                self.assertNotIn("error", out)
                self.assertEqual(name, out["name"])
                self.assertEqual(fields, out["fields"])

    def test_broken_device_packages_are_named(self):
        for hex_text in ["", "00 0700", "03", "03 0101", "04 0000", "05 0e08 01000000 02000000",
                         "01 0b01 61 0b01", "01 0b01 61 0b00 0b00 00", "08 00", "0b 00", "06"]:
            with self.subTest(hex_text):
                self.assertIn("error", media.decode_media_player_package(h(hex_text)))


class ExternalObjectPackageTest(unittest.TestCase):
    def test_packages(self):
        self.assertEqual(h("02 0b05 612e706466"), media.file_name("a.pdf"))
        self.assertEqual(h("00 616263"), media.file_chunk(b"abc"))
        self.assertEqual(h("00"), media.file_chunk(b""))
        self.assertEqual(h("01"), media.file_complete())

    def test_creation_attributes(self):
        cmd = media.external_object_create(0x80000041, 0x80000020, (10, 20, 30, 40))
        self.assertEqual(1012, cmd["type"])
        self.assertEqual({"t": "i32", "v": 0x80000020 - (1 << 32)}, cmd["attributes"]["2"])
        self.assertEqual({"t": "blob", "hex": "0a000000140000001e00000028000000"}, cmd["attributes"]["3"])


if __name__ == "__main__":
    unittest.main()
