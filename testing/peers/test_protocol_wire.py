"""Golden-byte tests of the test peer's codec (protocol_wire.py).

Every byte vector here is written by hand from the wire format: little-endian
scalars, the one-byte value tags, the 5-byte message header, the packet
header bit fields and the length-prefixed records of the deflate channels.
"""

import json
import os
import random
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_wire as pw  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class TaggedValueTest(unittest.TestCase):
    CASES = [
        ({"t": "null"}, "00"),
        ({"t": "i32", "v": 1}, "02 01000000"),
        ({"t": "i32", "v": -2}, "02 feffffff"),
        ({"t": "i64", "v": -1}, "06 ffffffffffffffff"),
        ({"t": "dbl", "v": 1.0}, "03 000000000000f03f"),
        ({"t": "str", "v": "abc"}, "0b 03 616263"),
        ({"t": "str", "v": ""}, "0b 00"),
        ({"t": "blob", "hex": "0102"}, "0e 02 0102"),
        ({"t": "arr", "v": []}, "0f 00"),
        ({"t": "arr", "v": [{"t": "null"}, {"t": "i32", "v": 7}]}, "0f 02 00 02 07000000"),
        ({"t": "arr", "v": [{"t": "arr", "v": [{"t": "str", "v": "x"}]}]}, "0f 01 0f 01 0b 01 78"),
    ]

    def test_round_trip_table(self):
        for value, wire in self.CASES:
            with self.subTest(value=value):
                self.assertEqual(pw.encode_value(value), h(wire))
                decoded, end = pw.decode_value(h(wire))
                self.assertEqual(decoded, value)
                self.assertEqual(end, len(h(wire)))

    def test_length_forms_switch_at_256(self):
        s255, s256 = "a" * 255, "b" * 256
        self.assertEqual(pw.encode_value(s255), h("0b ff") + b"a" * 255)
        self.assertEqual(pw.encode_value(s256), h("01 00010000") + b"b" * 256)
        self.assertEqual(pw.encode_value({"t": "blob", "hex": "cc" * 256}),
                         h("04 00010000") + b"\xcc" * 256)
        arr = [None] * 256
        self.assertEqual(pw.encode_value(arr), h("05 00010000") + b"\x00" * 256)
        self.assertEqual(pw.decode_value(h("01 00010000") + b"b" * 256)[0],
                         {"t": "str", "v": s256})

    def test_long_form_of_a_short_string_reads(self):
        value, end = pw.decode_value(h("01 03000000 616263"))
        self.assertEqual(value, {"t": "str", "v": "abc", "long": True})
        self.assertEqual(end, 8)
        self.assertEqual(pw.encode_value(value), h("01 03000000 616263"))

    def test_shorthands(self):
        self.assertEqual(pw.encode_value(None), h("00"))
        self.assertEqual(pw.encode_value(True), h("02 01000000"))
        self.assertEqual(pw.encode_value(1001), h("02 e9030000"))
        self.assertEqual(pw.encode_value(0.5), h("03 000000000000e03f"))
        self.assertEqual(pw.encode_value("é"), h("0b 02 c3a9"))
        with self.assertRaises(pw.WireError):
            pw.encode_value(1 << 31)

    def test_non_utf8_string_and_non_finite_double(self):
        self.assertEqual(pw.decode_value(h("0b 02 ff00"))[0], {"t": "strhex", "hex": "ff00"})
        nan = pw.decode_value(h("03 000000000000f87f"))[0]
        self.assertEqual((nan["v"], nan["hex"]), ("nan", "000000000000f87f"))
        self.assertEqual(pw.encode_value(nan), h("03 000000000000f87f"))

    def test_malformed_values_fail(self):
        for wire in ["", "07", "0a", "0c 00", "10", "02 010000", "0b 03 6162", "01 03000000 61",
                     "0f 02 00 02 0700", "0f 05 00", "05 ffffffff 00", "0e 04 0102"]:
            with self.subTest(wire=wire):
                with self.assertRaises(pw.WireError) as cm:
                    pw.decode_value(h(wire))
                self.assertEqual(cm.exception.code, "bad_value")

    def test_deep_nesting_is_refused_not_overflowed(self):
        with self.assertRaises(pw.WireError):
            pw.decode_value(h("0f 01") * 5000 + h("00"))


class AttributeRecordTest(unittest.TestCase):
    def test_key_and_name_records(self):
        self.assertEqual(pw.encode_attribute({"key": -1, "value": 1001}),
                         h("00 ffffffff 02 e9030000"))
        self.assertEqual(pw.encode_attribute({"name": "w", "value": 1.0}),
                         h("01 77 03 000000000000f03f"))
        recs = pw.decode_attributes(h("00 ffffffff 02 e9030000 01 77 03 000000000000f03f"), 0, 21)
        self.assertEqual(recs, [{"key": -1, "value": {"t": "i32", "v": 1001}},
                                {"name": "w", "value": {"t": "dbl", "v": 1.0}}])

    def test_name_length_limit(self):
        self.assertEqual(pw.encode_attribute({"name": "n" * 255, "value": None})[:2], h("ff 6e"))
        with self.assertRaises(pw.WireError):
            pw.encode_attribute({"name": "n" * 256, "value": None})

    def test_attribute_dict_form(self):
        self.assertEqual(pw.attributes_from_json({"-1": 5, "12": "x", "name": None, "-x": 1}), [
            {"key": -1, "value": {"t": "i32", "v": 5}},
            {"key": 12, "value": {"t": "str", "v": "x"}},
            {"name": "name", "value": {"t": "null"}},
            {"name": "-x", "value": {"t": "i32", "v": 1}}])

    def test_truncated_records_fail(self):
        for wire in ["00 ffffff", "00 ffffffff", "00 ffffffff 07", "03 6162", "02 6162"]:
            with self.subTest(wire=wire):
                with self.assertRaises(pw.WireError) as cm:
                    pw.decode_attributes(h(wire), 0, len(h(wire)))
                self.assertEqual(cm.exception.code, "bad_attribute_record")

    def test_map_order(self):
        recs = [{"name": "b"}, {"key": 0}, {"name": "a"}, {"key": -1}, {"name": "\u00e9"},
                {"name": "ab"}]
        ordered = sorted(recs, key=pw.attribute_sort_key)
        self.assertEqual(ordered, [{"key": -1}, {"key": 0}, {"name": "a"}, {"name": "ab"},
                                   {"name": "b"}, {"name": "\u00e9"}])


class MessageTest(unittest.TestCase):
    ENCODE_CASES = [
        ({"kind": "attributes", "id": 7}, "07000000 01"),
        ({"kind": 1, "id": 7, "attributes": [{"key": -1, "value": 1001},
                                              {"name": "w", "value": 1.0}]},
         "07000000 01 00ffffffff02e9030000 0177 03000000000000f03f"),
        ({"kind": "create", "id": 0x80000001, "priority": 5,
          "attributes": [{"key": -1, "value": 1001}, {"key": 2, "value": "ab"},
                         {"name": "size", "value": {"t": "blob", "hex": "0102"}}]},
         "01000080 03 05000000 00ffffffff02e9030000 0002000000 0b026162 0473697a65 0e020102"),
        ({"kind": "delete", "id": 7}, "07000000 04"),
        ({"kind": "delete", "id": 7, "flag": 1}, "07000000 04 01"),
        ({"kind": "delete", "id": 7, "flag": 0}, "07000000 04 00"),
        ({"kind": "addref", "id": 7}, "07000000 06"),
        ({"kind": "release", "id": 7}, "07000000 07"),
        ({"kind": "heartbeat", "value": 0x12345678}, "00000000 f0 78563412"),
        ({"kind": "alive", "value": 0x12345678}, "00000000 f1 78563412"),
        ({"kind": "suspend", "on": True}, "00000000 fe 01"),
        ({"kind": "suspend", "on": False}, "00000000 fe 00"),
        ({"kind": "disconnect", "reason": -1100}, "00000000 ff b4fbffff"),
        ({"kind": "disconnect", "reason": 5}, "00000000 ff 05000000"),
        ({"kind": "package", "id": 9, "hex": "aabb"}, "09000000 02 aabb"),
        ({"kind": "package", "id": 9, "hex": "aabb", "tags": [[5, 100], [7, 200]], "tag": "FVDO"},
         "09000000 12 05 64000000 07 c8000000 80 4656444f 00 aabb"),
        ({"kind": "jumbo", "priority": 5, "hex": "789c"}, "05000000 05 789c"),
        ({"kind": "jumbo", "id": 5, "hex": "789c", "tags": [[4, 16]]},
         "05000000 15 04 10000000 00 789c"),
    ]

    def test_encode_table(self):
        for message, wire in self.ENCODE_CASES:
            with self.subTest(message=message):
                self.assertEqual(pw.encode_message(message), h(wire))

    def test_decode_table(self):
        for message, wire in self.ENCODE_CASES:
            with self.subTest(wire=wire):
                decoded, problems = pw.decode_message(h(wire))
                self.assertEqual(problems, [])
                self.assertEqual((decoded["kind"], decoded["id"], decoded["size"]),
                                 (h(wire)[4], int.from_bytes(h(wire)[:4], "little"),
                                  len(h(wire))))
                self.assertEqual(pw.encode_message(dict(
                    pw.message_to_json(decoded), hex=decoded.get("data_hex", ""))) if
                    decoded["kind"] in (2, 18) else h(wire), h(wire))

    def test_decoded_fields(self):
        m, _ = pw.decode_message(h("01000080 03 05000000 00ffffffff02e9030000 0002000000 0b026162"))
        self.assertEqual((m["kind_name"], m["id"], m["priority"]), ("create", 0x80000001, 5))
        self.assertEqual(m["attributes"], [{"key": -1, "value": {"t": "i32", "v": 1001}},
                                           {"key": 2, "value": {"t": "str", "v": "ab"}}])
        m, _ = pw.decode_message(h("09000000 12 05 64000000 07 c8000000 80 4656444f 00 aabb"))
        self.assertEqual((m["tags"], m["tag"], m["tag_text"], m["data_hex"]),
                         ([[5, 100], [7, 200]], 0x4F445646, "FVDO", "aabb"))
        m, _ = pw.decode_message(h("07000000 04"))
        self.assertIsNone(m["flag"])
        m, _ = pw.decode_message(h("00000000 ff b4fbffff"))
        self.assertEqual(m["reason"], -1100)
        m, _ = pw.decode_message(h("05000000 15 04 10000000 00 789c"))
        self.assertEqual((m["tags"], m["compressed"]), ([[4, 16]], h("789c")))

    def test_profile_tag_helpers(self):
        self.assertEqual(pw.string_to_tag("FVDO"), 0x4F445646)
        self.assertEqual(pw.string_to_tag("AB"), 0x4241)
        self.assertEqual(pw.tag_to_string(0x4F445646), "FVDO")
        self.assertEqual(pw.tag_to_string(0), "")

    def test_malformed_messages(self):
        cases = [
            ("07000000", "message_too_short"),
            ("07000000 13", "unknown_kind"),
            ("07000000 00", "unknown_kind"),
            ("07000000 08", "unknown_kind"),
            ("07000000 01 00ffffff", "bad_attribute_record"),
            ("07000000 03 0500", "truncated_body"),
            ("09000000 12 05 64000000", "tag_list_unterminated"),
            ("09000000 12 05 6400", "tag_list_unterminated"),
            ("05000000 15", "tag_list_unterminated"),
            ("00000000 fe", "truncated_body"),
            ("00000000 ff 0500", "truncated_body"),
        ]
        for wire, code in cases:
            with self.subTest(wire=wire):
                with self.assertRaises(pw.WireError) as cm:
                    pw.decode_message(h(wire))
                self.assertEqual(cm.exception.code, code)

    def test_forms_a_sender_never_writes(self):
        cases = [
            ("07000000 04 0102", "bad_body_length"),
            ("07000000 04 02", "bad_flag"),
            ("07000000 06 00", "bad_body_length"),
            ("00000000 f0", "bad_body_length"),
            ("00000000 f1 0102030405", "bad_body_length"),
            ("00000000 fe 02", "bad_flag"),
            ("09000000 12 07 01000000 05 01000000 00", "tags_not_ascending"),
            ("09000000 12 80 4656444f 00", "empty_tag_list"),
            ("05000000 15 05 01000000 80 01000000 00 00", "jumbo_tag128"),
        ]
        for wire, code in cases:
            with self.subTest(wire=wire):
                msg, problems = pw.decode_message(h(wire))
                self.assertIn(code, [c for c, _ in problems])
                self.assertEqual(pw.decode_message(h(wire), lenient=True)[1], [])
        # What the receiver accepts of them.
        self.assertIsNone(pw.decode_message(h("00000000 f0"))[0]["value"])
        self.assertIsNone(pw.decode_message(h("07000000 04"))[0]["flag"])


class PacketTest(unittest.TestCase):
    ATTRIBUTE_MESSAGE = "07000000 01 00ffffffff02e9030000 0177 03000000000000f03f"

    def test_header_of_a_one_packet_message(self):
        # 26-byte message on channel 2: length 34, bits 21, 22, 23; seq 1, ack 0.
        pkt = pw.encode_packet(h(self.ATTRIBUTE_MESSAGE), 2, True, 1, 0)
        self.assertEqual(pkt, h("2200e200 01000000") + h(self.ATTRIBUTE_MESSAGE))
        hdr = pw.decode_packet_header(pkt)
        self.assertEqual((hdr["length"], hdr["channel"], hdr["last"], hdr["seq"], hdr["ack"]),
                         (34, 2, True, 1, 0))

    def test_orderly_disconnect_packet(self):
        msg = pw.encode_message({"kind": "disconnect", "reason": -1100})
        pkt = pw.encode_packet(msg, 0, True, 7, 3)
        self.assertEqual(pkt, h("1100e000 07000300 00000000ff b4fbffff"))

    def test_timestamp_header(self):
        pkt = pw.encode_packet(h("0000000006"), 0, True, 2, 1, timestamp=0x01020304)
        self.assertEqual(pkt, h("1100e001 02000100 04030201 0000000006"))
        hdr = pw.decode_packet_header(pkt)
        self.assertEqual((hdr["header_size"], hdr["timestamp"]), (12, 0x01020304))

    def test_fragment_sizes(self):
        self.assertEqual(pw.fragment_sizes(1335), [1335])
        self.assertEqual(pw.fragment_sizes(1336), [1335, 1])
        self.assertEqual(pw.fragment_sizes(1331, timestamp=True), [1331])
        self.assertEqual(pw.fragment_sizes(3000), [1335, 1335, 330])

    def test_message_split_over_two_packets(self):
        # A 1340-byte package message on channel 25: 1343-byte packet without
        # bit 21, then a 13-byte packet with it.
        body = bytes(i % 251 for i in range(1335))
        message = h("09000000 02") + body
        first = h("3f05d900 01000000") + message[:1335]
        second = h("0d00f900 02000000") + message[1335:]
        stream = pw.encode_stream({"messages": [{"kind": 2, "id": 9, "priority": 25,
                                                 "hex": body.hex()}]})
        self.assertEqual(stream, first + second)
        rx = pw.PacketReceiver()
        items = rx.feed(first[:700]) + rx.feed(first[700:] + second[:3]) + rx.feed(second[3:])
        messages = [i for i in items if i[0] == "message"]
        self.assertEqual(messages, [("message", 25, message)])
        self.assertEqual([i for i in items if i[0] == "error"], [])
        self.assertEqual(rx.last_seq, 2)

    def test_1336_byte_message_is_1343_plus_9(self):
        stream = pw.encode_stream({"messages": [{"kind": 2, "id": 1, "priority": 0,
                                                 "size": 1331}]})
        self.assertEqual(len(stream), 1343 + 9)
        self.assertEqual(stream[:4], h("3f05c000"))
        self.assertEqual(stream[1343:1351], h("0900e000 02000000"))

    def test_interleaved_channels_reassemble_separately(self):
        big = h("03000000 02") + bytes(range(256)) * 5 + bytes(55)  # 1340 bytes
        small = h("00000000 f0 01000000")
        stream = (h("3f05c300 01000000") + big[:1335] + h("1100e000 02000000") + small
                  + h("0d00e300 03000000") + big[1335:])
        items = pw.PacketReceiver().feed(stream)
        self.assertEqual([i for i in items if i[0] == "message"],
                         [("message", 0, small), ("message", 3, big)])

    def test_sequence_wraps_after_65535(self):
        rx = pw.PacketReceiver()
        rx.last_seq = 65535
        items = rx.feed(h("0d00e000 00000000 0000000006"))
        self.assertTrue(items[1][1]["accepted"])
        self.assertEqual(rx.last_seq, 0)
        sender = pw.PacketSender()
        sender.next_seq = 65535
        seqs = [pw.decode_packet_header(sender.build(b"x", 0, True, 0))["seq"] for _ in range(3)]
        self.assertEqual(seqs, [65535, 0, 1])

    def test_out_of_sequence_dropped_but_its_ack_applies(self):
        rx = pw.PacketReceiver()
        rx.feed(h("0d00e000 01000000 0000000006"))
        items = rx.feed(h("0d00e000 01000500 0000000006"))
        self.assertIn(("ack", 5), items)
        pkt = [i[1] for i in items if i[0] == "packet"][0]
        self.assertEqual((pkt["accepted"], pkt["drop"]), (False, "duplicate"))
        self.assertEqual([i for i in items if i[0] in ("message", "error")], [])
        items = rx.feed(h("0d00e000 05000000 0000000006"))
        self.assertEqual([i[1] for i in items if i[0] == "error"], ["sequence_gap"])
        self.assertEqual(rx.last_seq, 1)

    def test_resent_packet_must_match(self):
        rx = pw.PacketReceiver()
        rx.feed(h("0d00e000 01000000 0000000006"))
        self.assertEqual([i for i in rx.feed(h("0d00e000 01000200 0000000006"))
                          if i[0] == "error"], [])
        self.assertEqual([i[1] for i in rx.feed(h("0d00e000 01000200 0000000007"))
                          if i[0] == "error"], ["retransmit_mismatch"])

    def test_packet_without_bit_22_does_not_advance(self):
        rx = pw.PacketReceiver(strict=False)
        items = rx.feed(h("08008000 01000000"))
        self.assertTrue([i for i in items if i[0] == "packet"][0][1]["accepted"])
        self.assertEqual(rx.last_seq, 0)

    def test_acknowledgement_removal(self):
        self.assertEqual(pw.acknowledged_count(range(1, 9), 5), 5)
        self.assertEqual(pw.acknowledged_count([65534, 65535, 0, 1, 2, 3], 2), 5)
        self.assertEqual(pw.acknowledged_count([6, 7], 5), 0)
        sender = pw.PacketSender()
        for _ in range(8):
            sender.build(b"x", 0, True, 0)
        self.assertEqual(sender.apply_ack(5), (5, []))
        self.assertEqual([p[0] for p in sender.unacked], [6, 7, 8])
        self.assertEqual(sender.apply_ack(9)[1][0][0], "ack_unsent")
        self.assertEqual(sender.apply_ack(4)[1][0][0], "ack_backwards")

    def test_ack_only_packet(self):
        sender = pw.PacketSender()
        for _ in range(3):
            sender.build(b"x", 0, True, 0)
        self.assertEqual(sender.ack_only_packet(9), h("08008000 03000900"))

    def test_restamp_rewrites_ack_and_timestamp_only(self):
        pkt = bytearray(h("1100e001 02000100 04030201 0000000006"))
        pw.PacketSender.restamp(pkt, 0x0203, 0x0A0B0C0D)
        self.assertEqual(bytes(pkt), h("1100e001 02000302 0d0c0b0a 0000000006"))

    def test_fatal_headers(self):
        for wire, code in [("0d00e002 01000000 0000000006", "reserved_bits"),
                           ("0d0000fe 01000000", "reserved_bits"),
                           ("0700e000 01000000", "length_below_header"),
                           ("0b00e001 01000000 00000000", "length_below_header")]:
            with self.subTest(wire=wire):
                rx = pw.PacketReceiver()
                items = rx.feed(h(wire))
                self.assertEqual([(i[1], i[3]) for i in items if i[0] == "error"], [(code, True)])
                self.assertEqual(rx.feed(h("0d00e000 01000000 0000000006")), [])

    def test_sender_rules_checked(self):
        cases = [
            ("0d002000 01000000 0000000006", ["missing_seq_flag", "missing_ack_flag"]),
            ("0d00c000 01000000 0000000006", ["short_fragment"]),
            ("0800e000 01000000", ["empty_payload"]),
        ]
        for wire, codes in cases:
            with self.subTest(wire=wire):
                items = pw.PacketReceiver().feed(h(wire))
                self.assertEqual([i[1] for i in items if i[0] == "error"], codes)

    def test_long_packet_accepted_and_flagged(self):
        message = h("01000000 02") + bytes(1596)
        pkt = pw.encode_packet(message, 30, True, 1, 0)
        self.assertEqual(len(pkt), 1609)
        items = pw.PacketReceiver().feed(pkt)
        self.assertEqual([i[1] for i in items if i[0] == "error"], ["oversize_packet"])
        self.assertIn(("message", 30, message), items)


class CompressionTest(unittest.TestCase):
    def test_three_messages_make_one_jumbo_of_three_records(self):
        q = pw.CompressQueue(5)
        msgs = [h("07000000 01"), h("07000000 02 aabb"), h("08000000 04")]
        for m in msgs:
            q.push(pw.OutMessage(5, m))
        self.assertFalse(q.empty())
        jumbo = q.front([])
        self.assertEqual(jumbo.data[:5], h("05000000 05"))
        body = jumbo.data[5:]
        self.assertEqual(body[:2], h("789c"))          # zlib header, default level
        self.assertEqual(body[-4:], h("0000ffff"))     # sync flush, no trailer
        inflated = zlib.decompressobj().decompress(body)
        self.assertEqual(inflated, h("05000000 0700000001 07000000 07000000 02aabb "
                                     "05000000 0800000004"))
        q.pop()
        self.assertTrue(q.empty())

    def test_stream_continues_across_batches(self):
        q = pw.CompressQueue(3)
        q.push(pw.OutMessage(3, h("01000000 06")))
        first = q.front([]).data[5:]
        q.pop()
        q.push(pw.OutMessage(3, h("02000000 07")))
        second = q.front([]).data[5:]
        self.assertNotEqual(second[:2], h("789c"))
        inflater = pw.ChannelInflater()
        self.assertEqual(inflater.push(first), [h("01000000 06")])
        self.assertEqual(inflater.push(second), [h("02000000 07")])

    def test_cut_rule(self):
        for size, bodies, remainder in [(0, [], 0), (1, [1], 0), (1380, [1380], 0),
                                        (1381, [1380], 1), (2760, [1380, 1380], 0),
                                        (3000, [1380, 1380], 240)]:
            with self.subTest(size=size):
                got, rest = pw.cut_jumbo_bodies(bytearray(size))
                self.assertEqual([len(b) for b in got], bodies)
                self.assertEqual(len(rest), remainder)

    def test_large_batch_remainder_goes_at_next_front(self):
        rnd = random.Random(5)
        payload = bytes(rnd.getrandbits(8) for _ in range(3000))
        q = pw.CompressQueue(7)
        q.push(pw.OutMessage(7, h("07000000 02") + payload))
        sizes = []
        while not q.empty():
            m = q.front([])
            sizes.append(len(m.data) - 5)
            q.pop()
        self.assertEqual(sizes[:-1], [1380] * (len(sizes) - 1))
        self.assertLess(sizes[-1], 1380)
        self.assertGreater(sum(sizes), 3000)

    def test_record_split_over_two_jumbo_messages(self):
        z = pw.new_deflater()
        data = z.compress(pw.record(h("07000000 02") + bytes(100))) + z.flush(zlib.Z_SYNC_FLUSH)
        inflater = pw.ChannelInflater()
        self.assertEqual(inflater.push(data[:len(data) // 2]), [])
        self.assertEqual(inflater.push(data[len(data) // 2:]), [h("07000000 02") + bytes(100)])

    def test_inflate_failures(self):
        with self.assertRaises(pw.WireError) as cm:
            pw.ChannelInflater().push(b"")
        self.assertEqual(cm.exception.code, "jumbo_empty")
        with self.assertRaises(pw.WireError) as cm:
            pw.ChannelInflater().push(h("789c ffffffff"))
        self.assertEqual(cm.exception.code, "inflate_failed")
        with self.assertRaises(pw.WireError) as cm:
            pw.ChannelInflater().push(zlib.compress(pw.record(h("07000000 06"))))
        self.assertEqual(cm.exception.code, "deflate_stream_ended")
        z = pw.new_deflater()
        huge = z.compress(h("ffffff7f 00")) + z.flush(zlib.Z_SYNC_FLUSH)
        inflater = pw.ChannelInflater()
        with self.assertRaises(pw.WireError) as cm:
            inflater.push(huge)
        self.assertEqual(cm.exception.code, "record_too_large")
        with self.assertRaises(pw.WireError) as cm:
            inflater.push(huge)
        self.assertEqual(cm.exception.code, "channel_broken")


class SchedulerTest(unittest.TestCase):
    def test_channels_with_and_without_compression(self):
        for compression, priority, kind in [(True, 0, 1), (True, 5, 5), (True, 23, 5),
                                            (True, 24, 1), (True, 31, 1), (False, 12, 1),
                                            (False, 5, 1)]:
            with self.subTest(compression=compression, priority=priority):
                s = pw.SendScheduler(compression)
                s.push(pw.OutMessage(priority, h("07000000 01")))
                channel, last, payload, _ = s.next_payload([])
                self.assertEqual((channel, last, payload[4]), (priority, True, kind))
                if kind == 5:
                    self.assertEqual(payload[:4], bytes([priority, 0, 0, 0]))
                self.assertIsNone(s.next_payload([]))

    def test_urgent_message_overtakes_after_one_packet(self):
        s = pw.SendScheduler(True)
        s.push(pw.OutMessage(25, h("09000000 02") + bytes(100000)))
        self.assertEqual(s.next_payload([])[0], 25)
        s.push(pw.OutMessage(0, h("00000000 f0 01000000")))
        self.assertEqual(s.next_payload([])[:2], (0, True))
        channels = []
        while True:
            nxt = s.next_payload([])
            if nxt is None:
                break
            channels.append(nxt[0])
        self.assertEqual(set(channels), {25})
        self.assertEqual(len(channels) + 1, len(pw.fragment_sizes(100005)))

    def test_order_within_a_priority_kept(self):
        s = pw.SendScheduler(False)
        for i in range(3):
            s.push(pw.OutMessage(4, bytes([i, 0, 0, 0, 2]) + bytes(2000)))
        firsts = []
        while True:
            nxt = s.next_payload([])
            if nxt is None:
                break
            if len(nxt[2]) == 1335 and nxt[2][4] == 2:
                firsts.append(nxt[2][0])
        self.assertEqual(firsts, [0, 1, 2])

    def test_chosen_fragments(self):
        s = pw.SendScheduler(False)
        s.push(pw.OutMessage(2, h("07000000 02 aabbcc"), fragments=[3, 0]))
        sizes = []
        while True:
            nxt = s.next_payload([])
            if nxt is None:
                break
            sizes.append((len(nxt[2]), nxt[1]))
        self.assertEqual(sizes, [(3, False), (0, False), (5, True)])


class MessageDecoderTest(unittest.TestCase):
    def codes(self, decoder, channel, wire):
        return [i[1] for i in decoder.decode(channel, h(wire)) if i[0] == "error"]

    def test_sender_checks(self):
        d = pw.MessageDecoder(compression=True)
        self.assertEqual(self.codes(d, 0, "07000000 03 05000000"), ["create_priority_mismatch"])
        self.assertEqual(self.codes(d, 0, "07000000 03 28000000"), ["bad_priority"])
        self.assertEqual(self.codes(d, 3, "00000000 f0 01000000"),
                         ["control_not_channel0", "plain_on_compressed_channel"])
        self.assertEqual(self.codes(d, 0, "01000000 ff 05000000"), ["control_not_channel0"])
        self.assertEqual(self.codes(d, 12, "07000000 01"), ["plain_on_compressed_channel"])
        self.assertEqual(self.codes(d, 25, "07000000 03 19000000"), [])
        self.assertEqual(self.codes(pw.MessageDecoder(compression=False), 12, "07000000 01"), [])

    def test_jumbo_checks(self):
        d = pw.MessageDecoder(compression=True)
        self.assertEqual(self.codes(d, 0, "00000000 05 789c"), ["jumbo_bad_channel"])
        self.assertEqual(self.codes(d, 24, "18000000 05 789c"), ["jumbo_bad_channel"])
        self.assertEqual(self.codes(d, 5, "05000000 05"), ["jumbo_empty"])
        self.assertEqual(self.codes(pw.MessageDecoder(compression=False), 5, "05000000 05 789c"),
                         ["jumbo_without_compression"])
        self.assertEqual(self.codes(d, 6, "06000000 05 789c ffffffff"), ["inflate_failed"])

    def test_jumbo_messages_inflate_into_messages(self):
        z = pw.new_deflater()
        recs = [h("07000000 03 04000000 00ffffffff02e9030000"), h("07000000 02 0102"),
                h("07000000 01")]
        body = b"".join(z.compress(pw.record(r)) for r in recs) + z.flush(zlib.Z_SYNC_FLUSH)
        split = len(body) // 2
        items = pw.MessageDecoder().decode(4, h("04000000 05") + body[:split])
        self.assertIn("jumbo_not_flushed", [i[1] for i in items if i[0] == "error"])
        items = pw.MessageDecoder().decode(4, h("04000000 05") + body)
        self.assertEqual([i[0] for i in items], ["jumbo", "message", "message", "message"])
        self.assertEqual([i[1]["kind"] for i in items[1:]], [3, 2, 1])
        self.assertEqual({i[1]["via"] for i in items[1:]}, {"jumbo"})
        self.assertEqual(items[0][1]["records"], 3)

    def test_partial_record_after_flush(self):
        z = pw.new_deflater()
        body = z.compress(h("20000000 0700")) + z.flush(zlib.Z_SYNC_FLUSH)
        items = pw.MessageDecoder().decode(4, h("04000000 05") + body)
        self.assertEqual([i[1] for i in items if i[0] == "error"], ["partial_record_after_flush"])

    def test_nested_jumbo(self):
        z = pw.new_deflater()
        body = z.compress(pw.record(h("04000000 05 789c"))) + z.flush(zlib.Z_SYNC_FLUSH)
        items = pw.MessageDecoder().decode(4, h("04000000 05") + body)
        self.assertIn("nested_jumbo", [i[1] for i in items if i[0] == "error"])


class InputEventTest(unittest.TestCase):
    """A view input_event's packed event: form, id, type, modifiers, time,
    then the type's fields."""
    TIME = "0000000000000000"  # 0.0

    def test_click_with_its_positions(self):
        data = h("f2 05000000 0d 40080000" + self.TIME + " c8000000 64000000 d2000000 6e000000")
        self.assertEqual(pw.decode_input_event(data), {
            "event_id": 5, "type": 13, "type_name": "click", "modifiers": 0x840,
            "x": 200, "y": 100, "screen_x": 210, "screen_y": 110})

    def test_touches(self):
        touch = "03 07000000 0a000000 14000000 1e000000 28000000"
        data = h("f1 09000000 13 40000000" + self.TIME + " 01" + touch)
        doc = pw.decode_input_event(data)
        self.assertEqual(doc["type_name"], "touch_end")
        self.assertEqual(doc["touches"], [{"state": 3, "id": 7, "screen_x": 10, "screen_y": 20, "x": 30, "y": 40}])

    def test_text(self):
        data = h("f2 01000000 0a 00000000" + self.TIME + " 00000000 68c3a9")
        self.assertEqual(pw.decode_input_event(data)["text"], "h\u00e9")

    def test_short_or_foreign_events_are_errors(self):
        self.assertIn("error", pw.decode_input_event(h("f2 0100")))
        self.assertIn("error", pw.decode_input_event(h("f2 05000000 0d 40080000" + self.TIME + " c8000000")))
        self.assertIn("error", pw.decode_input_event(h("f0 05000000 0d 40080000" + self.TIME)))
        # A touch count beyond the touches sent.
        self.assertIn("error", pw.decode_input_event(h("f2 01000000 11 00000000" + self.TIME + " 02")))


class CommandLineTest(unittest.TestCase):
    def run_cli(self, *args, stdin=""):
        out = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "protocol_wire.py"), *args],
                             input=stdin, capture_output=True, text=True, timeout=30)
        return out.returncode, json.loads(out.stdout)

    def test_decode_stream(self):
        stream = "1100e000 01000000 00000000ff b4fbffff"
        rc, doc = self.run_cli("decode", "-", stdin=stream)
        self.assertEqual(rc, 0)
        self.assertEqual(doc["messages"], [{"kind": 255, "kind_name": "disconnect", "id": 0,
                                            "size": 9, "reason": -1100, "channel": 0,
                                            "via": "plain"}])
        self.assertEqual(doc["errors"], [])
        self.assertEqual(doc["acks"], [0])

    def test_value_and_message_round_trips(self):
        self.assertEqual(self.run_cli("encode-value", '{"t":"str","v":"abc"}')[1],
                         {"hex": "0b03616263"})
        self.assertEqual(self.run_cli("decode-value", "0f02000207000000")[1]["value"],
                         {"t": "arr", "v": [{"t": "null"}, {"t": "i32", "v": 7}]})
        self.assertEqual(self.run_cli("encode-message", '{"kind":"delete","id":7,"flag":1}')[1],
                         {"hex": "070000000401"})
        rc, doc = self.run_cli("decode-message", "0700000013")
        self.assertEqual((rc, doc["error"]["code"]), (1, "unknown_kind"))


if __name__ == "__main__":
    unittest.main()
