"""The plug-in host mode of render_peer.py (--plugin-host): the 88-byte
plug-in request reported field by field, the 24-byte acknowledgement with
option bit 0 on demand, then packets; hand-written bytes stand in for the
engine."""

import os
import subprocess
import tempfile
import unittest

from test_render_peer import Peer, h, recv_exactly
from test_render_peer_handshake import TlsClient


def plugin_request(session_id=b"0123456789abcdef", flags=0x40, level=33, field=None):
    body = field if field is not None else session_id.ljust(80, b"\0")
    return level.to_bytes(4, "little") + flags.to_bytes(4, "little") + body


class PluginHostTest(unittest.TestCase):
    def start(self, *args):
        peer = Peer("--plugin-host", *args)
        self.addCleanup(peer.close)
        return peer

    def test_request_cut_in_pieces_is_reported_field_by_field_and_acknowledged(self):
        peer = self.start("--expect-plugin-session", "0123456789abcdef")
        peer.cmd(cmd="config", handshake_read_chunk=50, req=1)
        peer.wait("done", req=1)
        sock = peer.connect()
        self.addCleanup(sock.close)
        sock.sendall(h("21000000 40000000") + b"0123456789abcdef" + bytes(64))
        self.assertEqual(recv_exactly(sock, 24), h("00000000 00000000") + bytes(16))
        ev = peer.wait("handshake_request")
        self.assertEqual((ev["mode"], ev["level"], ev["flags"], ev["profiling"], ev["plugin_session_id"],
                          ev["plugin_session_id_length"], ev["zero_fill"], ev["reads"]),
                         ("plugin_host", 33, 0x40, False, "0123456789abcdef", 16, True, 2))
        self.assertEqual(peer.wait("session")["outcome"], "plugin")
        sock.sendall(h("1100e000 01000000 00000000f0 07000000"))
        peer.wait("message", kind=240, value=7)
        peer.cmd(cmd="report")
        self.assertEqual(peer.wait("report")["protocol_errors"], [])

    def test_malformed_requests_are_reported(self):
        cases = [
            (plugin_request(flags=0x48), []),
            (plugin_request(level=34), ["handshake_level"]),
            (plugin_request(flags=0x41), ["plugin_flags"]),
            (plugin_request(field=b"0123456789abcdef\0x".ljust(80, b"\0")), ["plugin_session_padding"]),
            (plugin_request(session_id=b"other"), ["plugin_session_id"]),
        ]
        for i, (req, codes) in enumerate(cases):
            with self.subTest(i=i):
                peer = self.start("--expect-plugin-session", "0123456789abcdef")
                sock = peer.connect()
                self.addCleanup(sock.close)
                sock.sendall(req)
                recv_exactly(sock, 24)
                peer.wait("session")
                peer.cmd(cmd="report")
                self.assertEqual([e["code"] for e in peer.wait("report")["protocol_errors"]], codes)

    def test_a_mute_host_answers_only_on_command(self):
        peer = self.start()
        peer.cmd(cmd="config", handshake_auto=False, req=1)
        peer.wait("done", req=1)
        sock = peer.connect()
        self.addCleanup(sock.close)
        sock.sendall(plugin_request())
        peer.wait("handshake_request")
        peer.cmd(cmd="handshake_reply", options=1)
        self.assertEqual(recv_exactly(sock, 24), h("00000000 01000000") + bytes(16))


class PluginHostTlsTest(unittest.TestCase):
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

    def test_restart_tls_asks_for_a_second_tls_session_on_the_connection(self):
        peer = Peer("--plugin-host", "--restart-tls", "--tls-cert", self.cert, "--tls-key", self.key)
        self.addCleanup(peer.close)
        sock = peer.connect()
        self.addCleanup(sock.close)
        client = TlsClient(sock)
        self.assertEqual(peer.wait("tls")["handshake"], 1)
        client.send(plugin_request())
        self.assertEqual(client.recv_exactly(24), h("00000000 01000000") + bytes(16))
        peer.wait("tls_restart")
        client.start()
        self.assertEqual(peer.wait("tls")["handshake"], 2)
        client.send(h("1100e000 01000000 00000000f0 05000000"))
        peer.wait("message", kind=240, value=5)


if __name__ == "__main__":
    unittest.main()
