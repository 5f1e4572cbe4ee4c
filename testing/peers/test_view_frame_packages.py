"""Golden-byte tests of the view and frame packages in the test peer's codec
(protocol_wire.encode_object_package / decode_object_package).

Every byte vector is written by hand from the wire format: a signed kind
byte, then the kind's fields in order, little-endian; texts as tagged string
values (0b, one length byte, the bytes), rectangles, points and sizes as
tagged blobs of int32s (0e, one length byte, the payload), arrays as tagged
arrays (0f, one count byte, the elements).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_wire as pw  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


RECT_1234 = "0e10 01000000 02000000 03000000 04000000"


class ViewFramePackageTest(unittest.TestCase):
    CASES = [
        ("view", "back_or_forward", {"offset": -1}, "28 ff"),
        ("view", "show_caret", {"frame": 258, "rect": [1, 2, 3, 4]}, "01 02010000 " + RECT_1234),
        ("view", "soft_input", {"show": False}, "09 00"),
        ("view", "soft_input", {"show": True, "rect": [1, 2, 3, 4]}, "09 01 " + RECT_1234),
        ("view", "loading_state", {"state": 258}, "17 0201"),
        ("view", "navigation_history", {"index": 1, "items": [["u", "t"]]}, "20 0100 0f02 0b0175 0b0174"),
        ("view", "file_chooser_answer", {"ok": True, "paths": ["/a"]}, "15 01 0f01 0b022f61"),
        ("view", "file_chooser_answer", {"ok": False}, "15 00"),
        ("view", "show_popup_menu",
         {"menu": {"item_height": 20, "selected": 1, "multiple": True,
                   "items": [{"type": 1, "action": 9, "enabled": True, "checked": False, "label": "On"}]},
          "bounds": [1, 2, 3, 4]},
         "0a 0e16 14000000 01000000 01 0100 01 09000000 01 00 0200 4f6e " + RECT_1234),
        ("view", "input_event_ack", {"event_id": 7}, "35 07000000"),
        ("frame", "parent", {"parent": 1020}, "11 fc030000"),
        ("frame", "script_request", {"request": 5, "script": "x"}, "12 0500000000000000 0b0178"),
        ("frame", "both_viewports", {"server": [1, 2, 3, 4], "client_origin": [7, 8]},
         "06 " + RECT_1234 + " 0e08 07000000 08000000"),
        ("frame", "render_layer", {"layer": {"layer_id": 77, "paint_order": 2}}, "0b 21 4d000000 0200"),
        ("frame", "save_form_data", {"items": ["a", "b"]}, "03 0f02 0b0161 0b0162"),
    ]

    def test_encode_and_decode(self):
        for obj, name, fields, hexed in self.CASES:
            with self.subTest(name):
                data = h(hexed)
                self.assertEqual(pw.encode_object_package(obj, name, fields), data)
                doc = pw.decode_object_package(obj, data)
                self.assertEqual(doc["name"], name)
                self.assertNotIn("error", doc)
                self.assertNotIn("trailing", doc)
                for key, value in fields.items():
                    self.assertEqual(doc["fields"][key], value, key)

    def test_refusals_and_leftovers(self):
        cut = pw.decode_object_package("view", h("05 0b0161"))
        self.assertEqual(cut["fields"], {"message": "a"})
        self.assertIn("error", cut)
        other = pw.decode_object_package("frame", h("09 01"))
        self.assertIsNone(other["name"])
        self.assertEqual(other["hex"], "01")
        short_menu = pw.decode_object_package("view", h("0a 0e03 010203 " + RECT_1234))
        self.assertIsNone(short_menu["fields"]["menu"])
        with self.assertRaises(pw.WireError):
            pw.encode_object_package("view", "no_such_package")
        with self.assertRaises(pw.WireError):
            pw.encode_object_package("device", 1)


if __name__ == "__main__":
    unittest.main()
