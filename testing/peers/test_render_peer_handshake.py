"""The replication handshake of render_peer.py (--handshake), over plain TCP
and TLS, with hand-written request bytes standing in for the engine."""

import json
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import unittest

from test_render_peer import WAIT, Peer, h, recv_exactly, recv_packet


def request(flags=0, session_id=bytes(16), name=b"abc", level=33, name_field=None):
    field = name_field if name_field is not None else (name + b"\0").ljust(64, b"\0")
    return struct.pack("<II", level, flags) + session_id + field


def parse_reply(data):
    status, options = struct.unpack_from("<ii", data, 0)
    return status, options, data[8:24]


class HandshakeTest(unittest.TestCase):
    def start(self, *args):
        peer = Peer("--handshake", *args)
        self.addCleanup(peer.close)
        return peer

    def connect(self, peer):
        sock = peer.connect()
        self.addCleanup(sock.close)
        return sock

    def handshake(self, peer, req):
        sock = self.connect(peer)
        sock.sendall(req)
        return sock, parse_reply(recv_exactly(sock, 24))

    def test_request_read_a_few_bytes_at_a_time_is_reported_field_by_field(self):
        peer = self.start()
        peer.cmd(cmd="config", handshake_read_chunk=8, req=1)
        peer.wait("done", req=1)
        sock = self.connect(peer)
        sock.sendall(h("21000000 02040000") + bytes(16) + b"abc" + bytes(61))
        status, options, sid = parse_reply(recv_exactly(sock, 24))
        ev = peer.wait("handshake_request")
        self.assertEqual(ev["reads"], 11)
        self.assertEqual((ev["level"], ev["flags"], ev["first_option"], ev["second_option"],
                          ev["profiling"], ev["client_name"], ev["resume_requested"]),
                         (33, 0x402, True, True, False, "abc", False))
        self.assertEqual(ev["session_id"], "00" * 16)
        self.assertEqual((status, options), (0, 0))
        self.assertNotEqual(sid, bytes(16))
        sess = peer.wait("session")
        self.assertEqual((sess["status"], sess["outcome"], sess["session_id"]), (0, "new", sid.hex()))
        peer.cmd(cmd="report")
        self.assertEqual(peer.wait("report")["protocol_errors"], [])

    def test_malformed_and_unexpected_requests_are_reported(self):
        cases = [
            (request(level=34), {}, ["handshake_level"]),
            (request(flags=0x1), {}, ["handshake_flags_unknown"]),
            (request(name_field=b"x" * 64), {}, ["handshake_name_unterminated"]),
            (request(name_field=b"ab\0c".ljust(64, b"\0")), {}, ["handshake_name_padding"]),
            (request(name=b"dev"), {"expect_device_id": "abc"}, ["handshake_device_id"]),
            (request(flags=0x2), {"expect_flags": 0x400}, ["handshake_flags"]),
            (request(name=b"abc", flags=0x400), {"expect_device_id": "abc", "expect_flags": 0x400},
             []),
        ]
        for i, (req, config, codes) in enumerate(cases):
            with self.subTest(i=i):
                peer = self.start()
                peer.cmd(cmd="config", req=1, **config)
                peer.wait("done", req=1)
                self.handshake(peer, req)
                peer.wait("session")
                peer.cmd(cmd="report")
                errors = peer.wait("report")["protocol_errors"]
                self.assertEqual([e["code"] for e in errors], codes)

    def test_resume_keeps_the_session_until_an_orderly_disconnect(self):
        peer = self.start()
        sock, (status, _, sid) = self.handshake(peer, request())
        self.assertEqual(status, 0)
        # An unacknowledged packet of the first connection is resent after a
        # resume.
        peer.cmd(cmd="create", id=0x80000001, priority=25, type=1001, req=1)
        peer.wait("done", req=1)
        first = recv_packet(sock)
        sock.close()
        peer.wait("closed")

        sock, (status, _, again) = self.handshake(peer, request(session_id=sid))
        self.assertEqual((status, again), (1, sid))
        self.assertTrue(peer.wait("handshake_request", conn=2)["known_session"])
        sess = peer.wait("session", conn=2)
        self.assertEqual((sess["outcome"], sess["resend"]), ("resumed", 1))
        resent = recv_packet(sock)
        self.assertEqual((resent[4:6], resent[8:]), (first[4:6], first[8:]))
        sock.close()
        peer.wait("closed", conn=2)

        # An id the peer does not hold gets a new session.
        sock, (status, _, other) = self.handshake(peer, request(session_id=b"\x07" * 16))
        self.assertEqual(status, 0)
        self.assertNotIn(other, (sid, bytes(16)))
        self.assertEqual(peer.wait("session", conn=3)["resend"], 0)

        # The peer closes in order: the session cannot be resumed.
        peer.cmd(cmd="disconnect", then="close", req=2)
        peer.wait("closed", conn=3)
        _, (status, _, newer) = self.handshake(peer, request(session_id=other))
        self.assertEqual(status, 0)
        self.assertNotEqual(newer, other)

    def test_engine_disconnect_ends_the_session(self):
        peer = self.start()
        sock, (_, _, sid) = self.handshake(peer, request())
        # Kind 255, reason -1100, on channel 0 in packet 1.
        sock.sendall(h("1100e000 01000000 00000000ff b4fbffff"))
        peer.wait("message", kind=255)
        sock.close()
        peer.wait("closed")
        _, (status, _, _) = self.handshake(peer, request(session_id=sid))
        self.assertEqual(status, 0)

    def test_cut_resets_the_connection_and_forgets_the_session(self):
        peer = self.start()
        sock, (status, _, sid) = self.handshake(peer, request())
        self.assertEqual(status, 0)
        peer.wait("session")
        peer.cmd(cmd="cut", now=True, req=1)
        self.assertEqual(peer.wait("closed")["cause"], "local_reset")
        with self.assertRaises(ConnectionResetError):
            while sock.recv(64):
                pass
        # The client asks to resume; the server has forgotten the session.
        _, (status, _, again) = self.handshake(peer, request(session_id=sid))
        self.assertFalse(peer.wait("handshake_request", conn=2)["known_session"])
        self.assertEqual(status, 0)
        self.assertNotIn(again, (sid, bytes(16)))
        self.assertEqual(peer.wait("session", conn=2)["outcome"], "new")

    def test_fixed_statuses_and_options(self):
        for status, options, closes in ((-2, 0, True), (-7, 0, True), (5, 1, False), (1, 0, False)):
            with self.subTest(status=status):
                peer = self.start()
                peer.cmd(cmd="config", handshake_status=status, handshake_options=options, req=1)
                peer.wait("done", req=1)
                sock, reply = self.handshake(peer, request())
                self.assertEqual(reply[:2], (status, options))
                outcome = peer.wait("session")["outcome"]
                self.assertEqual(outcome, {-2: "refused", -7: "refused", 5: "new", 1: "resumed"}[status])
                if closes:
                    self.assertEqual(peer.wait("closed")["cause"], "refused")
                    self.assertEqual(sock.recv(1), b"")

    def test_reply_on_command_in_pieces(self):
        peer = self.start()
        peer.cmd(cmd="config", handshake_auto=False, req=1)
        peer.wait("done", req=1)
        sock = self.connect(peer)
        sock.sendall(request())
        peer.wait("handshake_request")
        peer.cmd(cmd="handshake_reply", status=0, session_id="ab" * 16, bytes=10, req=2)
        peer.wait("done", req=2)
        first = recv_exactly(sock, 10)
        sock.setblocking(False)
        with self.assertRaises(BlockingIOError):
            sock.recv(1)
        sock.setblocking(True)
        sock.settimeout(WAIT)
        peer.cmd(cmd="handshake_continue", req=3)
        self.assertEqual(peer.wait("session")["outcome"], "new")
        self.assertEqual(first + recv_exactly(sock, 14), h("00000000 00000000") + b"\xab" * 16)
        # Packets follow.
        peer.cmd(cmd="heartbeat", value=7, req=4)
        self.assertEqual(recv_packet(sock), h("1100e000 01000000 00000000f0 07000000"))

    def test_commands_out_of_phase_are_refused(self):
        peer = self.start()
        peer.cmd(cmd="handshake_continue")
        self.assertIn("no handshake reply", peer.wait("command_error")["reason"])
        self.handshake(peer, request())
        peer.cmd(cmd="handshake_reply", status=0)
        self.assertIn("no handshake is waiting", peer.wait("command_error")["reason"])


class TlsClient:
    """A TLS client over memory buffers on a blocking socket, so that a TLS
    session can be dropped and another started on the same connection."""

    def __init__(self, sock):
        self.sock = sock
        self.start()

    def start(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.fill()
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise AssertionError("connection closed")
        self.incoming.write(data)

    def send(self, data):
        self.tls.write(data)
        self.flush()

    def recv_exactly(self, n):
        out = b""
        while len(out) < n:
            try:
                out += self.tls.read(n - len(out))
            except ssl.SSLWantReadError:
                self.fill()
        return out


class TlsHandshakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.dir.name, "server.pem")
        cls.key = os.path.join(cls.dir.name, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", cls.key, "-out",
                        cls.cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=30)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def start(self):
        peer = Peer("--handshake", "--tls-cert", self.cert, "--tls-key", self.key)
        self.addCleanup(peer.close)
        return peer

    def test_handshake_over_tls_then_packets(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        client = TlsClient(sock)
        self.assertEqual(peer.wait("tls")["handshake"], 1)
        client.send(request(name=b"tls"))
        status, options, _ = parse_reply(client.recv_exactly(24))
        self.assertEqual((status, options), (0, 0))
        self.assertEqual(peer.wait("handshake_request")["client_name"], "tls")
        client.send(h("1100e000 01000000 00000000f0 2a000000"))
        peer.wait("message", kind=240, value=42)
        self.assertEqual(client.recv_exactly(17), h("1100e000 01000100 00000000f1 2a000000"))

    def test_option_bit_0_restarts_tls_on_the_same_connection(self):
        peer = self.start()
        peer.cmd(cmd="config", handshake_options=1, req=1)
        peer.wait("done", req=1)
        sock = peer.connect()
        self.addCleanup(sock.close)
        client = TlsClient(sock)
        self.assertEqual(peer.wait("tls")["handshake"], 1)
        client.send(request())
        status, options, _ = parse_reply(client.recv_exactly(24))
        self.assertEqual((status, options), (0, 1))
        peer.wait("tls_restart")
        client.start()  # a second TLS session on the same TCP connection
        ev = peer.wait("tls")
        self.assertEqual((ev["handshake"], ev["conn"]), (2, 1))
        client.send(h("1100e000 01000000 00000000f0 05000000"))
        peer.wait("message", kind=240, value=5)
        self.assertEqual(client.recv_exactly(17), h("1100e000 01000100 00000000f1 05000000"))

    def test_restart_is_ignored_by_a_plain_peer(self):
        peer = Peer("--handshake")
        self.addCleanup(peer.close)
        peer.cmd(cmd="config", handshake_options=1, req=1)
        peer.wait("done", req=1)
        sock = peer.connect()
        self.addCleanup(sock.close)
        sock.sendall(request())
        self.assertEqual(parse_reply(recv_exactly(sock, 24))[:2], (0, 1))
        sock.sendall(h("1100e000 01000000 00000000f0 05000000"))
        peer.wait("message", kind=240, value=5)


if __name__ == "__main__":
    unittest.main()
