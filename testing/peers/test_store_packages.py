"""Golden-byte tests of the store packages in the test peer's codec
(protocol_wire.encode_store_package / decode_store_package).

Every byte vector is written by hand from the wire format: an unsigned kind
byte, then the kind's fields in order, little-endian, texts as tagged string
values (0b, one length byte, the bytes), flags as one byte.
"""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_wire as pw  # noqa: E402


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


COOKIE = {"name": "n", "value": "v", "domain": ".d", "path": "/", "text5": "", "text6": "",
          "time1": 1, "time2": 2, "expiry": 0x0102030405060708, "persistent": True,
          "flag2": False, "flag3": True}
COOKIE_HEX = ("0b016e 0b0176 0b022e64 0b012f 0b00 0b00 0100000000000000 0200000000000000 "
              "0807060504030201 01 00 01")


class StorePackageTest(unittest.TestCase):
    CASES = [
        ("cookie_store", "add_cookie", {"cookie": COOKIE}, "00" + COOKIE_HEX),
        ("cookie_store", "load_cookies", {"cookies": []}, "03 636f6f6b69657356330000 000000"),
        ("cookie_store", "load_cookies", {"cookies": [COOKIE]},
         "03 636f6f6b69657356330001 000000" + COOKIE_HEX),
        ("password_store", "get_form", {"key": "k"}, "01 0b016b"),
        ("password_store", "load_forms", {"forms": []},
         "03 70617373776f7264666f726d563100 00000000"),
        ("password_store", "clear", {}, "04"),
        ("dom_storage", "all_values", {"records": {}}, "01 00000000"),
        ("dom_storage", "all_values", {"records": {"b": "v", "a": None}},
         "01 02000000 0b0161 01 0b0162 00 0b0176"),
        ("dom_storage", "commit_changes", {"clear": True, "records": {}}, "02 01 00000000"),
        ("file_stream", "file_size", {"size": 0x01020304}, "01 04030201"),
        ("file_stream", "data", {"data": ""}, "04"),
        ("file_stream", "rejected", {"reason": 5, "message": "no"}, "07 05000000 0b026e6f"),
        ("RepProxy", "begin_request", {"request": 0x0102030405060708, "protocol": "url", "host": "",
                                       "port": 80},
         "00 0807060504030201 0b0375726c 0b00 50000000"),
        ("RepProxy", "response_data", {"request": -1, "data": "6f6b"}, "04 ffffffffffffffff 6f6b"),
        ("RepProxy", "end_response", {"request": 2, "code": -1}, "05 0200000000000000 ffffffff"),
    ]

    def test_encode_and_decode(self):
        for type_name, kind, fields, hexed in self.CASES:
            with self.subTest(type=type_name, kind=kind):
                data = h(hexed)
                self.assertEqual(pw.encode_store_package(type_name, kind, fields), data)
                doc = pw.decode_store_package(type_name, data)
                self.assertEqual(doc["name"], kind)
                self.assertEqual(doc["fields"], fields)
                self.assertNotIn("error", doc)

    def test_passwords_are_reported_by_digest_only(self):
        data = h("02 0b016b 0b00 0b00 0b00 0b00 0b00 0b00 0b027077 0700000000000000 01 02")
        form = pw.decode_store_package("password_store", data)["fields"]["form"]
        self.assertEqual(form["password"], {"length": 2, "sha256": hashlib.sha256(b"pw").hexdigest()})
        self.assertEqual(form["number"], 7)
        self.assertEqual((form["flag1"], form["flag2"]), (True, False))

    def test_cut_short_unknown_and_wrong_signature(self):
        self.assertIn("error", pw.decode_store_package("RepProxy", h("02 01000000")))
        self.assertEqual(pw.decode_store_package("file_stream", h("09"))["hex"], "")
        self.assertIn("error", pw.decode_store_package("cookie_store", h("03 646f6f6b69657356330000000000")))
        self.assertEqual(pw.decode_store_package("dom_storage", b"")["error"], "empty")
        with self.assertRaises(pw.WireError):
            pw.encode_store_package("cookie_store", "no_such_kind")


if __name__ == "__main__":
    unittest.main()
