"""Self-test of the fallback peer's proof check against a digest written out
by hand from the proof's definition."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import media_fallback_peer  # noqa: E402

SEED = b'golden seed\nline 2\n'
COVERED = (b'GET /v/clip.mp4?id=7 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nRange: bytes=0-\r\n'
           b'X-Rewrite-Host: 192.0.2.10\r\n')
PROOF = b'X-STK-Auth: 0b2d67e84ec2ac4f54955a04a1b8bda1\r\n'


class ProofCheckTest(unittest.TestCase):
    def test_proof_over_the_lines_before_it(self):
        head = COVERED + PROOF + b'X-Rewrite-Schema: https\r\nConnection: close\r\n\r\n'
        self.assertEqual(media_fallback_peer.check_proof(head, SEED), (True, True))

    def test_any_change_before_the_proof_fails(self):
        head = COVERED.replace(b'192.0.2.10', b'192.0.2.11') + PROOF + b'\r\n'
        self.assertEqual(media_fallback_peer.check_proof(head, SEED), (True, False))
        self.assertEqual(media_fallback_peer.check_proof(COVERED + PROOF + b'\r\n', b'other'), (True, False))

    def test_no_proof(self):
        self.assertEqual(media_fallback_peer.check_proof(COVERED + b'\r\n', SEED), (False, False))
        self.assertEqual(media_fallback_peer.names_after_proof(COVERED + b'\r\n'), [])

    def test_names_after_the_first_proof(self):
        head = COVERED + PROOF + b'X-Rewrite-Schema: https\r\nx-stk-auth: again\r\n\r\nBody: no\r\n'
        self.assertEqual(media_fallback_peer.names_after_proof(head), ['X-Rewrite-Schema', 'x-stk-auth'])


if __name__ == '__main__':
    unittest.main()
