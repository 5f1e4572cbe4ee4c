"""End-to-end tests of render_peer.py over loopback, with hand-written bytes
standing in for the engine."""

import hashlib
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import protocol_wire as pw  # noqa: E402
WAIT = 60.0  # only a hang reaches it, even on a loaded machine


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class Peer:
    def __init__(self, *args):
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "render_peer.py"), "--timeout", "30", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = self.wait("listening")["port"]

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def wait(self, name, **fields):
        deadline = time.monotonic() + WAIT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} {fields}; saw {self.seen[-10:]}")
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if ev is None:
                raise AssertionError(f"peer ended before {name}; saw {self.seen[-10:]}")
            self.seen.append(ev)
            if ev["event"] == name and all(ev.get(k) == v for k, v in fields.items()):
                return ev

    def cmd(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.wait("connected")
        return sock

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"stream ended after {len(data)} of {n} bytes")
        data += chunk
    return data


def recv_packet(sock):
    head = recv_exactly(sock, 8)
    length = int.from_bytes(head[:2], "little")
    return head + recv_exactly(sock, length - 8)


def connected_peer(test):
    """A peer without compression and a connection to it, both closed after the test."""
    peer = Peer("--no-compression")
    test.addCleanup(peer.close)
    sock = peer.connect()
    test.addCleanup(sock.close)
    return peer, sock


def receive_all(sock, expected):
    """The payloads of the packets read until every expected message was among them (at most 40)."""
    received = b""
    for _ in range(40):
        if all(m in received for m in expected):
            break
        received += recv_packet(sock)[8:]
    return received


class RenderPeerTest(unittest.TestCase):
    def start(self, *args):
        peer = Peer(*args)
        self.addCleanup(peer.close)
        return peer

    def test_decodes_engine_create_and_answers_heartbeat(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        create = h("07000000 03 19000000 00ffffffff02e9030000 0002000000 0b026162 "
                   "0473697a65 0e020102")
        sock.sendall(h("2d00f900 01000000") + create + h("1100e000 02000000 00000000f0 78563412"))
        ev = peer.wait("message", kind=3)
        self.assertEqual((ev["id"], ev["priority"], ev["channel"]), (7, 25, 25))
        self.assertEqual(ev["attributes"], [
            {"key": -1, "value": {"t": "i32", "v": 1001}},
            {"key": 2, "value": {"t": "str", "v": "ab"}},
            {"name": "size", "value": {"t": "blob", "hex": "0102"}}])
        peer.wait("message", kind=240, value=0x12345678)
        # The alive answer carries the acknowledgement of both packets.
        self.assertEqual(recv_packet(sock), h("1100e000 01000200 00000000f1 78563412"))
        peer.cmd(cmd="report")
        rep = peer.wait("report")
        self.assertEqual(rep["objects"][0]["created"], 1)
        self.assertEqual(rep["protocol_errors"], [])

    def test_server_messages_on_the_wire(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        peer.cmd(cmd="create", id=0x80000001, priority=25, type=1001, attributes={"w": 1.0},
                 req=1)
        peer.wait("done", req=1)
        self.assertEqual(recv_packet(sock), h("2600f900 01000000 01000080 03 19000000 "
                                              "00ffffffff02e9030000 0177 03000000000000f03f"))
        peer.cmd(cmd="delete", id=0x80000001, flag=1)
        peer.cmd(cmd="disconnect", then="close")
        self.assertEqual(recv_packet(sock), h("0e00f900 02000000 01000080 04 01"))
        self.assertEqual(recv_packet(sock), h("1100e000 03000000 00000000ff b4fbffff"))
        self.assertEqual(sock.recv(1), b"")

    def test_compressed_channel_sends_jumbo(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        peer.cmd(cmd="hold")
        peer.cmd(cmd="set", id=9, priority=5, attributes={"-1": 1})
        peer.cmd(cmd="package", id=9, priority=5, hex="aabb")
        peer.cmd(cmd="hold", on=False)
        pkt = recv_packet(sock)
        self.assertEqual(pkt[2:8], h("e500 01000000"))
        self.assertEqual(pkt[8:13], h("05000000 05"))
        self.assertEqual(zlib.decompressobj().decompress(pkt[13:]),
                         h("0f000000 09000000 01 00ffffffff0201000000 07000000 09000000 02aabb"))

    def test_engine_jumbo_inflated(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        z = zlib.compressobj(-1, zlib.DEFLATED, 15)
        body = z.compress(h("07000000 07000000 02aabb")) + z.flush(zlib.Z_SYNC_FLUSH)
        msg = h("03000000 05") + body
        header = (8 + len(msg)) | (3 << 16) | (7 << 21)
        sock.sendall(header.to_bytes(4, "little") + h("01000000") + msg)
        ev = peer.wait("message", kind=2)
        self.assertEqual((ev["id"], ev["data_hex"], ev["via"], ev["channel"]),
                         (7, "aabb", "jumbo", 3))

    def test_auto_ack_is_header_only(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        sock.sendall(h("0e00f900 01000000 07000000 0401"))
        self.assertEqual(recv_packet(sock), h("08008000 00000100"))

    def test_withheld_acks_and_resend_after_reconnect(self):
        peer = self.start("--acks", "withhold")
        sock = peer.connect()
        peer.cmd(cmd="package", id=9, priority=25, hex="01")
        peer.cmd(cmd="package", id=9, priority=25, hex="02")
        first = [recv_packet(sock), recv_packet(sock)]
        self.assertEqual(first, [h("0e00f900 01000000 09000000 0201"),
                                 h("0e00f900 02000000 09000000 0202")])
        # Engine acknowledges packet 1 in a packet of its own, then the stream is cut.
        sock.sendall(h("1100e000 01000100 00000000f1 00000000"))
        peer.wait("acked", ack=1, removed=1)
        sock.close()
        peer.wait("closed", cause="eof")
        sock = socket.create_connection(("127.0.0.1", peer.port), timeout=WAIT)
        self.addCleanup(sock.close)
        ev = peer.wait("connected")
        self.assertEqual((ev["session"], ev["resend"]), ("resumed", 1))
        peer.cmd(cmd="package", id=9, priority=25, hex="03")
        # Packet 2 again with its old number, before anything new; the
        # acknowledgement stays frozen at 0 until an "ack" command.
        self.assertEqual(recv_packet(sock), h("0e00f900 02000000 09000000 0202"))
        self.assertEqual(recv_packet(sock), h("0e00f900 03000000 09000000 0203"))
        peer.cmd(cmd="ack")
        self.assertEqual(recv_packet(sock), h("08008000 03000100"))

    def test_malformed_engine_traffic_reported(self):
        cases = [
            (h("0d00e002 01000000 0000000006"), "reserved_bits"),
            (h("0700e000 01000000"), "length_below_header"),
            (h("0d00e000 01000000 0700000013"), "unknown_kind"),
            (h("0d00e000 02000000 0700000006"), "sequence_gap"),
            (h("1100e000 01000000 05000000 05 789cffff"), "jumbo_bad_channel"),
        ]
        for wire, code in cases:
            with self.subTest(code=code):
                peer = self.start()
                sock = peer.connect()
                self.addCleanup(sock.close)
                sock.sendall(wire)
                self.assertEqual(peer.wait("protocol_error")["code"], code)

    def test_reset_sends_rst(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        peer.cmd(cmd="reset")
        peer.wait("closed", cause="local_reset")
        with self.assertRaises(ConnectionResetError):
            sock.recv(1)

    def test_packet_with_chosen_fields_and_raw_bytes(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        peer.cmd(cmd="packet", channel=4, last=False, seq=300, ack=7, reserved=1,
                 payload_hex="aa")
        peer.cmd(cmd="raw", hex="0102")
        self.assertEqual(recv_exactly(sock, 9), h("0900c402 2c010700 aa"))
        self.assertEqual(recv_exactly(sock, 2), h("0102"))

    def test_commands_after_a_pause_run_once_it_ends_even_after_stdin_eof(self):
        peer = self.start()
        sock = peer.connect()
        self.addCleanup(sock.close)
        peer.cmd(cmd="pause", ms=-1)
        self.assertIn("pause", peer.wait("command_error")["reason"])
        peer.cmd(cmd="pause", ms=200)
        peer.cmd(cmd="alive", value=7, req="held")
        peer.proc.stdin.close()
        self.assertEqual(recv_packet(sock), h("1100e000 01000000 00000000f1 07000000"))
        peer.wait("done", cmd="alive", req="held")
        self.assertEqual(peer.wait("exit")["reason"], "stdin_eof")

    def test_exits_on_stdin_eof_and_on_timeout(self):
        peer = self.start()
        peer.proc.stdin.close()
        self.assertEqual(peer.wait("exit")["reason"], "stdin_eof")
        proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "render_peer.py"),
                                 "--timeout", "0.5"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.assertEqual(proc.wait(timeout=WAIT), 0)
        lines = [json.loads(line) for line in proc.stdout.read().splitlines()]
        proc.stdout.close()
        proc.stdin.close()
        self.assertEqual(lines[-1], {"event": "exit", "reason": "timeout"})


class DeviceServerRoleTest(unittest.TestCase):
    """The device_server role answers the engine's device packages itself."""

    def test_answers_pings_token_requests_and_cloud_downloads(self):
        peer, sock = connected_peer(self)
        peer.cmd(cmd="device_server", answer_pings=True, cloud_token="t-1", cloud_downloads=True,
                 req=1)
        peer.wait("done", req=1)
        sender = pw.PacketSender()
        download = "09000000" + "ab" * 16
        # The engine's device object 5 (type "device") and its packages:
        # a ping, a token request for provider 2, a prompt refused (1) and
        # one answered "to cloud storage" (3).
        for message in ["05000000 03 10000000 00ffffffff0b06646576696365",
                        "05000000 02 11",
                        "05000000 02 1a 02000000",
                        "05000000 02 18" + download + "01000000 00000000",
                        "05000000 02 18" + download + "03000000 01000000"]:
            sock.sendall(sender.build(h(message), 16, True, 0))
        for answer, to in [("ping_answer", "ping"), ("d2c_token", "request_d2c_token"),
                           ("download_state", "download_prompt_answer")]:
            peer.wait("device_server", answer=answer, to=to)
        expected = [h("05000000 02 12"),
                    h("05000000 02 1c 02000000 0b03 742d31"),
                    h("05000000 02 16" + download + "0b00 02000000 00000000")]
        received = receive_all(sock, expected)
        for message in expected:
            self.assertIn(message, received)
        # The refused prompt got no answer.
        peer.cmd(cmd="report", req=2)
        peer.wait("report")
        self.assertEqual(sum(1 for ev in peer.seen if ev["event"] == "device_server"), 3)


class ProxyServerRoleTest(unittest.TestCase):
    """The proxy_server role answers requests on the engine's request channels."""

    def test_reports_the_request_and_answers_with_the_scripted_response(self):
        peer, sock = connected_peer(self)
        peer.cmd(cmd="proxy_server", status=404, reason="Not Found", body_size=1000, chunk=300, code=0,
                 req=1)
        peer.wait("done", req=1)
        sender = pw.PacketSender()
        # The engine's channel 6 (type "RepProxy"), request 7: begin (http,
        # h.test, 80), the body in two packages, the end.
        for message in ["06000000 03 10000000 00ffffffff0b085265705072 6f7879",
                        "06000000 02 00 0700000000000000 0b0468747470 0b06682e74657374 50000000",
                        "06000000 02 01 0700000000000000 474554202f20",
                        "06000000 02 01 0700000000000000 485454502f312e31",
                        "06000000 02 02 0700000000000000 00000000"]:
            sock.sendall(sender.build(h(message), 16, True, 0))
        request = peer.wait("proxy_request")
        self.assertEqual((request["id"], request["request"], request["protocol"], request["host"],
                          request["port"], request["data"], request["data_size"], request["code"]),
                         (6, 7, "http", "h.test", 80, "GET / HTTP/1.1", 14, 0))
        response = peer.wait("proxy_response")
        head = b"HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n"
        whole = head + bytes(i % 251 for i in range(1000))
        self.assertEqual((response["status_line"], response["bytes"], response["packages"]),
                         ("HTTP/1.1 404 Not Found", len(whole), (len(whole) + 299) // 300))
        self.assertEqual(response["sha256"], hashlib.sha256(whole).hexdigest())
        expected = [h("06000000 02 03 0700000000000000"), h("06000000 02 05 0700000000000000 00000000")]
        received = receive_all(sock, expected)
        for message in expected:
            self.assertIn(message, received)
        self.assertIn(whole[:300], received)


class FetchOriginTest(unittest.TestCase):
    def test_origin_answers_with_a_body_that_does_not_deflate_and_reports_it(self):
        peer = Peer()
        try:
            peer.cmd(cmd="origin", size=300000)
            port = peer.wait("origin")["port"]
            data = b""
            with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
                sock.sendall(b"GET /r/1 HTTP/1.1\r\nHost: origin\r\n\r\n")
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            head, body = data.split(b"\r\n\r\n", 1)
            self.assertEqual(head, b"HTTP/1.1 200 OK\r\nContent-Length: 300000")
            self.assertEqual(len(body), 300000)
            self.assertGreater(len(zlib.compress(body)), 290000)
            sent = peer.wait("origin_sent", path="/r/1")
            self.assertEqual(sent["bytes"], len(data))
            self.assertEqual(sent["sha256"], hashlib.sha256(data).hexdigest())
        finally:
            peer.close()


class GraphicsContextPackageTest(unittest.TestCase):
    """Graphics-context packages, checked against bytes written by hand."""

    def setUp(self):
        import sys
        sys.path.insert(0, HERE)
        import render_peer
        self.rp = render_peer

    # The dirty rectangle (1, 2, 3, 4): a short blob (tag 14, 16 bytes).
    RECT = "0e10 01000000 02000000 03000000 04000000"

    def test_trace_package(self):
        self.assertEqual(self.rp.gc_trace_package([1, 2, 3, 4], [["save"], ["restore"]]),
                         h("01" + self.RECT + "0104 0105 00"))
        self.assertEqual(self.rp.gc_trace_package([1, 2, 3, 4], [["raw", "4b0102"]], end=False),
                         h("01" + self.RECT + "03 4b0102"))

    def test_patch_package(self):
        # (1, 1, [leave scroll node]) then the closing operation.
        self.assertEqual(self.rp.gc_patch_package([1, 2, 3, 4], [[1, 1, [["leave_scroll_node"]]]]),
                         h("02" + self.RECT + "01000000 01000000 013e 00" + "00" * 9))
        self.assertEqual(self.rp.gc_patch_package([1, 2, 3, 4], [[0, 2, []]], close=False),
                         h("02" + self.RECT + "00000000 02000000 00"))

    def test_only_command_functions_are_named(self):
        for name in ("frame", "_cmd", "t_blob", "int_rect", "nonexistent"):
            with self.assertRaises(self.rp.CommandError):
                self.rp.render_command_list([[name]])


if __name__ == "__main__":
    unittest.main()
