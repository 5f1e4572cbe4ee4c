"""Golden-byte tests of the device packages in the test peer's codec
(protocol_wire.encode_device_package / decode_device_package).

Every byte vector is written by hand from the wire format: a signed kind
byte, then the kind's fields in order, little-endian, texts as tagged string
values (0b, one length byte, the bytes).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_wire as pw  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class DevicePackageTest(unittest.TestCase):
    CASES = [
        ("ping", {}, "11"),
        ("ping_answer", {}, "12"),
        ("user_agent_mode", {"mode": -1}, "00 ff"),
        ("user_agent_locale", {"locale": "en-US"}, "01 0b05 656e2d5553"),
        ("auth_prompt", {"host": "h", "realm": "r", "frame": 258}, "09 0b01 68 0b01 72 02010000"),
        ("auth_answer", {"accepted": True, "user": "u", "password": "p", "host": "h", "realm": "r"},
         "0a 01 0b01 75 0b01 70 0b01 68 0b01 72"),
        ("server_log", {"tag": "t", "line": "a\tb"}, "19 0b01 74 0b03 610962"),
        ("restart_download", {"download": {"request": 0x01020304, "uuid": "ff" * 16}, "url": "",
                              "referrer": "r"},
         "14 04030201 " + "ff" * 16 + " 0b00 0b01 72"),
        ("download_prompt", {"download": {}, "length": -2},
         "17 00000000 " + "00" * 16 + " 0b00 0b00 0b00 0b00 0b00 feffffffffffffff"),
        ("memory_limit_warning", {"value1": 1, "value2": 2, "value3": 0xFFFFFFFF},
         "23 01000000 02000000 ffffffff"),
        ("position", {"latitude": 1.0, "time": 5, "source": 2, "text": "x"},
         "27 000000000000f03f" + "0000000000000000" * 5 + " 05000000 02 0b01 78"),
        ("request_oauth2_code", {"provider": -2, "text": ""}, "35 fe 0b00"),
        ("server_bytes_read", {"bytes": 1000}, "37 e8030000"),
        ("clear_resource_cache", {}, "38"),
    ]

    def test_encode_and_decode(self):
        for name, fields, hexed in self.CASES:
            with self.subTest(name):
                data = h(hexed)
                self.assertEqual(pw.encode_device_package(name, fields), data)
                doc = pw.decode_device_package(data)
                self.assertEqual(doc["name"], name)
                self.assertEqual(doc["kind"], data[0])
                self.assertNotIn("error", doc)
                self.assertNotIn("trailing", doc)
                for key, value in fields.items():
                    if key == "download":
                        value = {"request": value.get("request", 0), "uuid": value.get("uuid", "00" * 16)}
                    self.assertEqual(doc["fields"][key], value, key)

    def test_client_info(self):
        data = pw.encode_device_package(7, {"info": {"manufacturer": "apple", "screen_width": 375,
                                                     "screen_scale": 0.0,
                                                     "screen_height": {"t": "i64", "v": 667}}})
        self.assertEqual(data, h("07 0b05 6170706c65 0b00 0b00 0b00 0b00 02 00000000 02 77010000"
                                 " 06 9b02000000000000 02 00000000 02 00000000 0b00 0b00 02 1f4e0000"
                                 " 03 0000000000000000 02 00000000 0b00 02 00000000 02 00000000 0b00"))
        info = pw.decode_device_package(data)["fields"]["info"]
        self.assertEqual(info["manufacturer"], "apple")
        self.assertEqual(info["screen_width"], 375)
        self.assertEqual(info["screen_height"], 667)
        self.assertEqual(info["integer13"], 19999)
        self.assertEqual(info["screen_scale"], 0.0)

    def test_refusals_and_leftovers(self):
        cut = pw.decode_device_package(h("19 0b01 74 0b03 6109"))
        self.assertEqual(cut["name"], "server_log")
        self.assertEqual(cut["fields"], {"tag": "t"})
        self.assertIn("error", cut)
        self.assertEqual(pw.decode_device_package(h("11 00"))["trailing"], 1)
        other = pw.decode_device_package(h("2b 0102"))
        self.assertIsNone(other["name"])
        self.assertEqual(other["kind"], 43)
        self.assertEqual(other["hex"], "0102")
        self.assertEqual(pw.decode_device_package(h("ff"))["kind"], -1)
        not_text = pw.decode_device_package(h("13 02 05000000"))
        self.assertIsNone(not_text["fields"]["text"])
        self.assertEqual(not_text["fields"]["text_value"], {"t": "i32", "v": 5})
        with self.assertRaises(pw.WireError):
            pw.encode_device_package("no_such_package")
        with self.assertRaises(pw.WireError):
            pw.encode_device_package(128)


if __name__ == "__main__":
    unittest.main()
