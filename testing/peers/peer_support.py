"""What the Python test peers share: the HTTP request handler base every
HTTP peer starts from, and the main thread's wait for the test to let go.
Standard library only."""

import os
import selectors
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler


class QuietHandler(BaseHTTPRequestHandler):
    """HTTP/1.1 without access logs; a TLS handshake runs in the handler's
    thread, bounded like every read."""

    protocol_version = "HTTP/1.1"
    # Bounds on a client that stops mid-request or mid-handshake; generous,
    # so that a busy machine's slow client still gets through.
    timeout = 60

    def log_message(self, *args):
        pass

    def setup(self):
        self.handshake_failed = False
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(60)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                # A client that does not trust this peer's certificate (one
                # asking with the system's anchors) hangs up: no request.
                self.handshake_failed = True
        super().setup()

    def handle(self):
        if not self.handshake_failed:
            super().handle()


def serve_until_stdin_closes(deadline=None):
    """Blocks until stdin reaches end of file (the test is done with the
    peer, or its process died) or time.monotonic() passes deadline (None:
    no deadline), then ends the process at once, server threads and all."""
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ)
    while True:
        left = None if deadline is None else deadline - time.monotonic()
        if left is not None and left <= 0:
            break
        if selector.select(left) and not sys.stdin.buffer.read1(4096):
            break
    os._exit(0)
