"""A plug-in host's answers to the engine's uploads in render_peer.py: the
received size after each block, the stored name after the end, and the
file chooser package."""

import hashlib
import os
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import render_peer as rp  # noqa: E402


class RecordingHost(types.SimpleNamespace):
    def __init__(self):
        super().__init__(events=[], sent=[])

    def emit(self, event):
        self.events.append(event)

    def cmd_set(self, cmd):
        self.sent.append(("set", cmd))

    def cmd_package(self, cmd):
        self.sent.append(("package", cmd))


def created(oid, name, total, type_name="PrFileTransfer"):
    return {"kind": 3, "id": oid, "priority": 16, "attributes": [
        {"key": -1, "value": {"t": "str", "v": type_name}},
        {"key": 0, "value": {"t": "str", "v": name}},
        {"key": 1, "value": {"t": "i64", "v": total}}]}


def package(oid, body):
    return {"kind": 2, "id": oid, "data_hex": body.hex()}


class FileTransferHostTest(unittest.TestCase):
    def test_blocks_are_answered_with_the_received_size_and_the_end_with_a_name(self):
        host = RecordingHost()
        data = bytes(range(256)) * 300
        for m in (created(7, "a.txt", len(data)), package(7, b"\x00" + data[:65536]),
                  package(7, b"\x00" + data[65536:]), package(7, b"\x01")):
            rp.Peer.plugin_file_transfer(host, m)
        self.assertEqual(host.sent, [
            ("set", {"id": 7, "priority": 16, "attributes": {"3": {"t": "i64", "v": 65536}}}),
            ("set", {"id": 7, "priority": 16, "attributes": {"3": {"t": "i64", "v": len(data)}}}),
            ("package", {"id": 7, "priority": 16, "hex": "020b0875706c6f61642d31"}),
        ])
        self.assertEqual(host.events[-1], {"event": "file_received", "id": 7, "name": "a.txt", "size": len(data),
                                           "blocks": 2, "sha256": hashlib.sha256(data).hexdigest(),
                                           "stored": "upload-1"})

    def test_other_objects_are_left_alone(self):
        host = RecordingHost()
        for m in (created(8, "x", 1, type_name="PrDisplay"), package(8, b"\x00abc"), package(9, b"\x01")):
            rp.Peer.plugin_file_transfer(host, m)
        self.assertEqual((host.events, host.sent), ([], []))

    def test_file_chooser_package(self):
        host = types.SimpleNamespace(queued=[])
        host.queue_object_package = lambda cmd, oid, body: host.queued.append((oid, body))
        rp.Peer.cmd_file_chooser(host, {"id": 3, "multiple": True, "accept": "image/*"})
        self.assertEqual(host.queued, [(3, bytes.fromhex("07 01 0b 07") + b"image/*")])


if __name__ == "__main__":
    unittest.main()
