"""The plug-in display host's packages of render_peer.py against hand-written
bytes, and its clips against vpxdec."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import render_peer as rp  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class DisplayHostTest(unittest.TestCase):
    def test_content_format_and_frames(self):
        packages = rp.display_packages(640, 480, True, False, [b"\x9d\x01", b"\x02"], first_frame=7)
        self.assertEqual(packages, [
            h("00 80020000 e0010000 01 00"),
            h("01 07000000 00000000 9d01"),
            h("01 08000000 28000000 02"),
        ])
        self.assertEqual(rp.display_packages(2, 3, False, True, [])[0], h("00 02000000 03000000 00 01"))

    def test_alpha_packet_records(self):
        self.assertEqual(rp.display_alpha_packet(b"abc", b"z"),
                         h("01 03000000 616263 02 01000000 7a fe"))

    def test_clip_frames_decode_with_vpxdec(self):
        ivf = rp.display_clip_ivf(32, 16, 3, lambda x, y, i: x + y + i)
        frames = rp.display_ivf_frames(ivf)
        self.assertEqual(len(frames), 3)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "clip.ivf")
            with open(path, "wb") as f:
                f.write(ivf)
            out = subprocess.run(["vpxdec", "--i420", "-o", "-", path], check=True, timeout=60,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        self.assertEqual(len(out), 3 * (32 * 16 * 3 // 2))

    def test_alpha_clip_pairs_colour_and_alpha(self):
        width, height, alpha, payloads = rp.display_video_payloads(
            {"alpha": True, "width": 16, "height": 16, "frames": 2})
        self.assertEqual((width, height, alpha, len(payloads)), (16, 16, True, 2))
        for payload in payloads:
            self.assertEqual(payload[0], 0x01)
            color = int.from_bytes(payload[1:5], "little")
            self.assertEqual(payload[5 + color], 0x02)
            mask = int.from_bytes(payload[6 + color:10 + color], "little")
            self.assertEqual(len(payload), 10 + color + mask + 1)
            self.assertEqual(payload[-1], 0xFE)

    def test_bad_requests_are_refused(self):
        for cmd in ({"width": 8}, {"frames": 0}, {"ivf": os.devnull}):
            with self.assertRaises((rp.CommandError, ValueError)):
                rp.display_video_payloads(cmd)


if __name__ == "__main__":
    unittest.main()
