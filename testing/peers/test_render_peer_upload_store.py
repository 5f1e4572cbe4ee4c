"""The upload-stream store of render_peer.py (upload_store): acceptance or
rejection of a started upload, a running acknowledgement per chunk, and the
report of the whole upload at its stop."""

import hashlib
import os
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import render_peer as rp  # noqa: E402


class RecordingStore(types.SimpleNamespace):
    def __init__(self, **options):
        super().__init__(events=[], sent=[], uploads={}, objects={5: {"priority": 16}}, conn_id=1)
        self.upload_store = dict({"accept": True, "reason": 0, "message": "", "ack": True}, **options)

    def emit(self, event):
        self.events.append(event)

    def cmd_store(self, cmd):
        self.sent.append((cmd["kind"], cmd.get("fields")))


def package(name, fields=None, raw=None):
    ev = {"name": name, "fields": fields or {}}
    if raw is not None:
        ev["raw"] = raw
    return ev


def run(store, data_chunks):
    for ev in [package("mime_type", {"mime_type": "text/plain"}), package("file_size", {"size": 7}),
               package("start", {"name": "a.txt"})] + [package("data", raw=c) for c in data_chunks] + [
                  package("stop")]:
        rp.Peer.serve_upload(store, 5, ev)


class UploadStoreTest(unittest.TestCase):
    def test_answers_by_option(self):
        cases = [
            ("accepting and acknowledging", {}, [("accepted", None), ("acknowledged", {"bytes": 4}),
                                                 ("acknowledged", {"bytes": 7})]),
            ("rejecting", {"accept": False, "reason": 3, "message": "no"},
             [("rejected", {"reason": 3, "message": "no"}), ("acknowledged", {"bytes": 4}),
              ("acknowledged", {"bytes": 7})]),
            ("stalling", {"ack": False}, [("accepted", None)]),
        ]
        for name, options, sent in cases:
            with self.subTest(name):
                store = RecordingStore(**options)
                run(store, [b"abcd", b"efg"])
                self.assertEqual(store.sent, sent)
                end = store.events[-1]
                self.assertEqual((end["event"], end["name"], end["mime_type"], end["size"], end["declared_size"],
                                  end["chunks"], end["sha256"]),
                                 ("upload_received", "a.txt", "text/plain", 7, 7, 2,
                                  hashlib.sha256(b"abcdefg").hexdigest()))

    def test_nothing_is_answered_without_the_store(self):
        store = RecordingStore()
        store.upload_store = None
        run(store, [b"x"])
        self.assertEqual((store.sent, store.events), ([], []))


if __name__ == "__main__":
    unittest.main()
