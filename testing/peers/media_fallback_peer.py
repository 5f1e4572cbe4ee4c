#!/usr/bin/python3
"""Fallback server peer for the local media proxy tests.

Listens on 127.0.0.1 with a port the system picks and prints {"port": N}.
For every request it reads the head, checks its proof of origin, prints one
JSON line describing the request, and answers:
  a path starting with /missing   404, body "fallback missing"
  anything else                   200, the same JSON as body
Serves until stdin reaches end of file or --limit seconds pass.

The proof: the X-STK-Auth header holds the MD5 (lower-case hex) of the
seed (the bytes of --seed-file) followed by the head's bytes before the
X-STK-Auth line and a final CR LF. Lines after it are not covered: the
record names them in "after_proof".
"""

import argparse
import hashlib
import hmac
import json
import socket
import socketserver
import sys
import threading
import time

import peer_support

PRINT_LOCK = threading.Lock()


def check_proof(head, seed):
    """(proof present, proof valid) for the raw head bytes (through CR LF CR LF)."""
    lines = head.split(b"\r\n")
    offset = len(lines[0]) + 2
    for line in lines[1:]:
        if line == b"":
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"x-stk-auth":
            covered = head[:offset] + b"\r\n"
            expected = hashlib.md5(seed + covered).hexdigest().encode("ascii")
            return True, hmac.compare_digest(expected, value.strip())
        offset += len(line) + 2
    return False, False


def names_after_proof(head):
    """The header names after the first X-STK-Auth line, in order."""
    names = []
    seen = False
    for line in head.split(b"\r\n")[1:]:
        if line == b"":
            break
        name = line.partition(b":")[0].strip()
        if seen:
            names.append(name.decode("latin-1"))
        elif name.lower() == b"x-stk-auth":
            seen = True
    return names


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(60)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            data += chunk
            if len(data) > 1 << 20:
                return
        head = data[: data.index(b"\r\n\r\n") + 4]
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = []
        for line in lines[1:]:
            if not line:
                break
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        present, valid = check_proof(head, self.server.seed)
        record = {"method": method, "path": path, "headers": headers,
                  "proof_present": present, "proof_ok": valid,
                  "after_proof": names_after_proof(head)}
        text = json.dumps(record)
        with PRINT_LOCK:
            print(text, flush=True)
        if path.startswith("/missing"):
            status, body = "404 Not Found", b"fallback missing"
        else:
            status, body = "200 OK", text.encode("latin-1")
        self.request.sendall(("HTTP/1.1 %s\r\nContent-Type: application/json\r\n"
                              "Content-Length: %d\r\nConnection: close\r\n\r\n"
                              % (status, len(body))).encode("ascii") + body)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, seed):
        self.seed = seed
        super().__init__(("127.0.0.1", 0), Handler)

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed-file", required=True)
    parser.add_argument("--limit", type=float, default=120.0)
    args = parser.parse_args()
    with open(args.seed_file, "rb") as f:
        seed = f.read()
    server = Server(seed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)

    deadline = time.monotonic() + args.limit
    peer_support.serve_until_stdin_closes(deadline)


if __name__ == "__main__":
    main()
