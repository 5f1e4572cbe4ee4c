#!/usr/bin/python3
"""UDP echo peer for the datagram socket tests.

Binds 127.0.0.1 on a port the system picks, prints that port on one line of
stdout, then sends every datagram back to its sender unchanged (empty ones
included). Exits when stdin reaches end of file or after the time limit
(seconds, first argument, default 30).
"""

import selectors
import socket
import sys
import time


def main():
    limit = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    deadline = time.monotonic() + limit
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.setblocking(False)
    print(sock.getsockname()[1], flush=True)

    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ, "udp")
    selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        for key, _ in selector.select(left):
            if key.data == "stdin":
                if not sys.stdin.buffer.read1(4096):
                    return
                continue
            try:
                data, sender = sock.recvfrom(65536)
            except BlockingIOError:
                continue
            try:
                sock.sendto(data, sender)
            except OSError:
                pass


if __name__ == "__main__":
    main()
