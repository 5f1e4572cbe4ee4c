"""The rendering peer's fast event port over loopback, with hand-written
datagrams standing in for the engine."""

import socket
import struct
import unittest

from test_render_peer import WAIT, Peer, h


class FastEventPortTest(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.peer.cmd(cmd="fast_events")
        self.port = self.peer.wait("fast_events")["port"]
        self.device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.device.bind(("127.0.0.1", 0))
        self.device.settimeout(WAIT)
        self.address = "127.0.0.1:%d" % self.device.getsockname()[1]

    def tearDown(self):
        self.device.close()
        self.peer.close()

    def send(self, data):
        self.device.sendto(data, ("127.0.0.1", self.port))
        return self.peer.wait("fast_datagram", hex=data.hex())

    def test_event_datagrams_are_decoded(self):
        # Kind 0, object id 0x11223344, a short tagged blob of three bytes.
        ev = self.send(h("00 44332211 0e03 f2aabb"))
        self.assertEqual((ev["kind"], ev["name"], ev["object_id"], ev["packed"]),
                         (0, "page_event", 0x11223344, "f2aabb"))
        self.assertEqual(ev["from"], self.address)
        self.assertNotIn("error", ev)
        ev = self.send(h("01 00000000 0e01 f2 ff"))
        self.assertEqual((ev["name"], ev["object_id"], ev["packed"], ev["trailing"]),
                         ("display_event", 0, "f2", 1))
        self.assertIn("error", self.send(h("00 4433")))
        self.assertEqual(self.send(b"\x09")["kind"], 9)

    def test_probes_both_ways(self):
        ev = self.send(h("02 05000000 e8030000"))
        self.assertEqual((ev["seq"], ev["stamp"], ev["answered"]), (5, 1000, True))
        answer, sender = self.device.recvfrom(64)
        self.assertEqual(sender[1], self.port)
        self.assertEqual(answer[:9], h("03 05000000 e8030000"))
        self.assertEqual(len(answer), 13)

        self.peer.cmd(cmd="fast_probe", seq=9, stamp=0x01020304)
        probe, _ = self.device.recvfrom(64)
        self.assertEqual(probe, h("02 09000000 04030201"))
        now = struct.unpack_from("<I", answer, 9)[0]
        ev = self.send(struct.pack("<BIII", 3, 9, now, 77))
        self.assertEqual((ev["seq"], ev["probe_stamp"], ev["answer_stamp"]), (9, now, 77))
        self.assertGreaterEqual(ev["rtt"], 0)

    def test_raw_datagrams_from_the_port_or_a_stranger(self):
        self.send(b"\x07")
        self.peer.cmd(cmd="fast_send", hex="0301")
        data, sender = self.device.recvfrom(64)
        self.assertEqual((data, sender[1]), (h("0301"), self.port))
        self.peer.cmd(cmd="fast_send", hex="0302", stranger=True)
        data, sender = self.device.recvfrom(64)
        self.assertEqual(data, h("0302"))
        self.assertNotEqual(sender[1], self.port)


if __name__ == "__main__":
    unittest.main()
