#!/usr/bin/python3
"""Scriptable HTTP and HTTPS test server for the URL fetcher tests.

Listens on 127.0.0.1 with ports the system picks: always plain HTTP, and
HTTPS as well when --cert and --key are given. Prints one JSON line with the
ports ({"http_port": N, "https_port": M}, M is 0 without TLS), then serves
until stdin reaches end of file: its owner stopped it or died. No clock ends
it, so a test that runs slowly (a busy machine, a sanitizer) keeps its server.

Answers, by path (query parameters in brackets):
  /echo                  200, JSON of the request: method, path, headers as
                         [name, value] pairs in arrival order, body (bytes as
                         Latin-1 text)
  /redirect [code, to]   the redirect status (302) to "to" (/echo), body "moved"
  /slow [ms]             waits ms (5000) before answering 200 "slow"
  /charset [hex, cs, ct] body from hex; Content-Type ct (text/plain) with
                         "; charset=cs" when cs is given
  /status [code, body]   that status and body
  /bare [body]           "HTTP/1.0 200 OK", no header lines, body, close
  anything else          looked up in the --routes JSON file, read afresh on
                         every request, first by the path with its query as
                         sent, then by the path alone: {path: {"status": 200, "headers":
                         [[name, value]], "body": text}}; else 404. With
                         "echo": true the body is the /echo JSON instead;
                         with "hold_until": PATH the answer waits until
                         that file exists, at most --limit seconds

With --log FILE, every request appends one line "METHOD PATH" to FILE
before it is answered (requests can then be counted).
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

import peer_support


class Handler(peer_support.QuietHandler):
    server_version = "TestServer"
    sys_version = ""

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, headers, body):
        self.send_response(status)
        names = set()
        for name, value in headers:
            self.send_header(name, value)
            names.add(name.lower())
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _echo(self, body):
        payload = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        return json.dumps(payload).encode("ascii")

    def _route(self, path):
        routes_path = self.server.routes_path
        if not routes_path or not os.path.exists(routes_path):
            return None
        with open(routes_path, "r", encoding="utf-8") as f:
            routes = json.load(f)
        return routes.get(path)

    def _log_request(self):
        log_path = self.server.log_path
        if log_path:
            with self.server.log_lock, open(log_path, "a", encoding="utf-8") as f:
                f.write("%s %s\n" % (self.command, self.path))

    def _hold(self, path):
        deadline = time.monotonic() + self.server.hold_seconds
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)

    def _dispatch(self):
        self._log_request()
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        body = self._read_body()
        path = url.path

        if path == "/echo":
            self._send(200, [("Content-Type", "application/json")], self._echo(body))
        elif path == "/redirect":
            code = int(query.get("code", "302"))
            self._send(code, [("Location", query.get("to", "/echo")),
                              ("Content-Type", "text/plain")], b"moved")
        elif path == "/slow":
            time.sleep(int(query.get("ms", "5000")) / 1000.0)
            self._send(200, [("Content-Type", "text/plain")], b"slow")
        elif path == "/charset":
            content_type = query.get("ct", "text/plain")
            if "cs" in query:
                content_type += "; charset=" + query["cs"]
            self._send(200, [("Content-Type", content_type)],
                       bytes.fromhex(query.get("hex", "")))
        elif path == "/status":
            self._send(int(query.get("code", "200")), [("Content-Type", "text/plain")],
                       query.get("body", "").encode("utf-8"))
        elif path == "/bare":
            self.wfile.write(b"HTTP/1.0 200 OK\r\n\r\n" + query.get("body", "bare").encode())
            self.close_connection = True
        else:
            route = self._route(self.path) if url.query else None
            if route is None:
                route = self._route(path)
            if route is None:
                self._send(404, [("Content-Type", "text/plain")], b"not found")
                return
            if "hold_until" in route:
                self._hold(route["hold_until"])
            data = route.get("body", "").encode("utf-8")
            if "body_hex" in route:
                data = bytes.fromhex(route["body_hex"])
            if route.get("echo"):
                data = self._echo(body)
            self._send(int(route.get("status", 200)),
                       [tuple(h) for h in route.get("headers", [])], data)

    do_GET = _dispatch
    do_POST = _dispatch
    do_PUT = _dispatch
    do_DELETE = _dispatch
    do_PATCH = _dispatch
    do_HEAD = _dispatch
    do_OPTIONS = _dispatch


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, routes_path, context=None, log_path=None, hold_seconds=60.0):
        self.routes_path = routes_path
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.hold_seconds = hold_seconds
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            # The handshake runs in the request's thread (Handler.setup), so a
            # client that refuses the certificate stalls nothing else.
            sock = self.context.wrap_socket(sock, server_side=True,
                                            do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--routes")
    parser.add_argument("--log")
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()

    plain = Server(args.routes, log_path=args.log, hold_seconds=args.limit)
    serve(plain)
    https_port = 0
    if args.cert and args.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        secure = Server(args.routes, context, log_path=args.log, hold_seconds=args.limit)
        serve(secure)
        https_port = secure.server_address[1]
    print(json.dumps({"http_port": plain.server_address[1], "https_port": https_port}),
          flush=True)

    peer_support.serve_until_stdin_closes()


if __name__ == "__main__":
    main()
