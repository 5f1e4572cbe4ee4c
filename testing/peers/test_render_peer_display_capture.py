"""The plug-in display host's audio and capture helpers of render_peer.py:
the Opus packages against hand-written layouts, the host's acknowledgements
of what the device captured, and the report's vpxdec decoding."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import render_peer as rp  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def ogg_page(segments, lacing_extra=b""):
    body = b"".join(segments)
    lacing = bytearray()
    for s in segments:
        lacing += bytes([255] * (len(s) // 255)) + bytes([len(s) % 255])
    return b"OggS" + bytes(22) + bytes([len(lacing)]) + bytes(lacing) + body


class DisplayAudioTest(unittest.TestCase):
    def test_ogg_packets_follow_the_lacing_across_pages(self):
        long = bytes(range(256)) * 2  # 512 bytes: lacing 255, 255, 2
        data = ogg_page([b"head", b"tags"]) + ogg_page([long, b"x"])
        self.assertEqual(rp.ogg_packets(data), [b"head", b"tags", long, b"x"])
        with self.assertRaises(rp.CommandError):
            rp.ogg_packets(b"NotOgg" + bytes(30))

    def test_stream_zero_and_numbered_packages(self):
        packets = rp.opus_tone_packets(3)
        self.assertEqual(len(packets), 3)
        zero = rp.display_audio_packages({"packets": 3, "first_sequence": 9})
        self.assertEqual(zero[0], h("02 80bb0000 000f0000"))
        self.assertEqual(zero[1], h("03 09000000 00000000 000f0000") + packets[0])
        self.assertEqual(zero[3][:13], h("03 0b000000 28000000 000f0000"))
        numbered = rp.display_audio_packages({"packets": 2, "stream": 5, "block": 7680})
        self.assertEqual(numbered[0], h("0b 05000000 80bb0000 001e0000"))
        self.assertEqual(numbered[2][:13], h("0c 05000000 01000000 14000000"))
        with self.assertRaises(rp.CommandError):
            rp.display_audio_packages({"packets": 0})

    def test_opusenc_packets_are_single_20_ms_stereo_frames(self):
        for i, packet in enumerate(rp.opus_tone_packets(4)):
            toc = packet[0]
            # Stereo, one frame, and a configuration of 20 ms frames.
            self.assertEqual((toc >> 2 & 1, toc & 3), (1, 0), i)
            self.assertIn(toc >> 3, (3, 7, 11, 13, 15, 19, 23, 27, 31), i)


class CaptureTest(unittest.TestCase):
    def test_device_packages_are_recorded_and_answered(self):
        state = rp.new_capture_state()
        answers = []
        for body in [h("0b 00000000 80bb0000 000f0000"), h("0c 00000000 07000000 10000000 aabb"),
                     h("00 40000000 30000000 01 00"), h("01 03000000 05000000 9d01"),
                     h("05 2a000000"), h("0d 03000000 02000000")]:
            answers += list(rp.note_capture_package(state, body))
        self.assertEqual(answers, [
            (11, None), (12, h("0d 00000000 07000000")), (0, None), (1, h("04 03000000")), (5, None), (13, None)])
        report = rp.capture_report(dict(state, camera_payloads=[]))
        self.assertEqual((report["mic_formats"], report["mic_packets"], report["mic_sequences"], report["mic_bytes"]),
                         ([[0, 48000, 3840]], 1, [7], 2))
        self.assertEqual((report["camera_formats"], report["camera_numbers"], report["audio_acks"],
                          report["stream_acks"]), ([[64, 48, True, False]], [3], [42], [[3, 2]]))

    def test_vpxdec_reads_the_frames_at_their_size(self):
        ivf = rp.display_clip_ivf(32, 16, 3, lambda x, y, i: x + y + i)
        frames = rp.display_ivf_frames(ivf)
        self.assertEqual(rp.vpxdec_summary(frames, 32, 16), {"frames": 3, "width": 32, "height": 16})
        self.assertIn("error", rp.vpxdec_summary([b"not vp8"], 32, 16))


if __name__ == "__main__":
    unittest.main()
