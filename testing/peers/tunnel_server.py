#!/usr/bin/python3
"""HTTP tunnel server test peer, loopback only.

A tunnel is two requests that share a session id:

  GET  /downlink/<id>[/<host:port>][?query]   answered with status 200, an
       "X-Host" header naming the target and a chunked body that never ends,
       carrying every byte the target sends;
  POST /uplink/<id>[/<host:port>][?query]     with a chunked body that never
       ends, whose bytes go to the target.

Whichever request comes first connects the session to its target: the
<host:port> segment when the URL names one (loopback addresses only), else
--target, else the server's own TCP echo listener. When either request or the
target connection ends, the whole session ends; the end of the uplink reaches
the target as the end of its stream, after every byte relayed to it.

Prints one JSON line once listening:
  {"port": N, "echo_port": M, "tls_echo_port": K}
(K is 0 unless --tls-echo is given with a certificate), then serves until
stdin reaches end of file or --limit seconds have passed.

Awkward behaviour for the client's tests (all server-wide):
  --chunking normal     one chunk per piece the target sent
             ext        every size line carries an extension (";n=v")
             upper      upper-case hex sizes with leading zeros and blanks
             zero       a zero-size chunk ("0\\r\\n\\r\\n") before every chunk
             split      size lines, data and line ends written in separate
                        pieces a little apart, so they arrive split
             tiny       chunks of at most 7 bytes
             plain      no chunked coding: the body is the bytes as they come
             badtrailer the first chunk's data is followed by "XY", not CR LF
  --te TEXT             the Transfer-Encoding value (default "chunked")
  --status N            answer the downlink with status N (407 comes with two
                        Proxy-Authenticate challenges) and close; with 407 a
                        CONNECT request (the server taken for a proxy) gets
                        the same answer, every time
  --head-delay S        wait S seconds before answering the downlink
  --huge-head N         answer the downlink with N bytes of header lines and
                        no blank line, then wait
  --xhost TEXT          the X-Host value ("-" leaves the header out)
  --early TEXT          body bytes sent in the same write as the head
  --record FILE         append one JSON line per request head received (the
                        head's exact bytes as Latin-1 text and as hex) and
                        per request connection that ends
"""

import argparse
import json
import re
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import peer_support

LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}
PATH_RE = re.compile(r"^/(downlink|uplink)/([0-9A-Fa-f]{1,64})(?:/([^/?]+))?$")

PROXY_CHALLENGES = (b'Proxy-Authenticate: Basic realm="tunnel"\r\n'
                    b'Proxy-Authenticate: Digest realm="tunnel", nonce="abc", qop="auth"\r\n')

# Bounds a TLS handshake or a connect to a target that never completes.
HANDSHAKE_TIMEOUT = 60

OPTIONS = None
RECORD_LOCK = threading.Lock()


def record(entry):
    if not OPTIONS.record:
        return
    with RECORD_LOCK:
        with open(OPTIONS.record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


class Session:
    """One tunnel: the target connection shared by its two requests."""

    def __init__(self, session_id, target):
        self.id = session_id
        self.target = target
        self.sock = None
        self.error = None
        self.closed = threading.Event()
        self.write_closed = False
        # Written once the uplink has ended, to wake the downlink's wait.
        self.uplink_end_r, self.uplink_end_w = socket.socketpair()
        self.lock = threading.Lock()

    def connect(self):
        with self.lock:
            if self.sock is None and self.error is None:
                host, port = self.target
                try:
                    self.sock = socket.create_connection((host, port), timeout=HANDSHAKE_TIMEOUT)
                    self.sock.settimeout(None)
                except OSError as error:
                    self.error = error
            return self.sock

    def close(self, uplink_ended=False):
        """Ends the session. The end of the uplink only half-closes the target
        connection: the target still reads what was relayed to it, up to the
        end of the stream, and its own close then ends the downlink. Shutting
        its read side as well would make the kernel reset the connection as
        soon as the target sends anything more (an acknowledgement, say), and
        the target would lose whatever it had not read yet."""
        self.closed.set()
        with self.lock:
            if self.sock is None:
                return
            if uplink_ended and not self.write_closed:
                self.write_closed = True
                self.uplink_end_w.send(b"x")
            how = socket.SHUT_WR if self.write_closed else socket.SHUT_RDWR
            try:
                self.sock.shutdown(how)
            except OSError:
                pass


class Sessions:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = {}

    def get(self, session_id, target):
        with self.lock:
            session = self.items.get(session_id)
            if session is None or session.closed.is_set():
                session = Session(session_id, target)
                self.items[session_id] = session
            return session


SESSIONS = Sessions()


def parse_target(text):
    if text is None:
        return OPTIONS.default_target
    host, _, port = text.rpartition(":")
    if host not in LOOPBACK or not port.isdigit():
        return None
    if host in ("[::1]", "::1"):
        host = "::1"
    return host, int(port)


class RecordingReader:
    """Wraps rfile so that the request head's exact bytes are kept."""

    def __init__(self, inner):
        self.inner = inner
        self.head = bytearray()
        self.recording = True

    def readline(self, *args):
        line = self.inner.readline(*args)
        if self.recording:
            self.head += line
            if line in (b"\r\n", b"\n", b""):
                self.recording = False
        return line

    def read(self, *args):
        return self.inner.read(*args)

    def __getattr__(self, name):
        return getattr(self.inner, name)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = None

    def log_message(self, *args):
        pass

    def setup(self):
        context = self.server.tls_context
        if context is not None:
            # Bounds a client that never finishes its handshake; generous, so
            # that a busy machine's slow handshake still completes.
            self.request.settimeout(HANDSHAKE_TIMEOUT)
            self.request = context.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def handle(self):
        # One request per connection: both tunnel requests run until the
        # connection ends.
        try:
            self.handle_one_request()
        except (OSError, ValueError):
            pass

    def _route(self, kind):
        match = PATH_RE.match(self.path.split("?", 1)[0])
        query = self.path.split("?", 1)[1] if "?" in self.path else ""
        head = bytes(self.rfile.head)
        record({"event": kind, "path": self.path, "query": query,
                "head": head.decode("latin-1"), "head_hex": head.hex()})
        if not match or match.group(1) != kind:
            self._answer(404)
            return None
        target = parse_target(match.group(3))
        if target is None:
            self._answer(403)
            return None
        return SESSIONS.get(match.group(2), target)

    def _answer(self, status, extra=b""):
        self.wfile.write(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n%s"
                         b"Connection: close\r\n\r\n" % (status, extra))

    def do_GET(self):
        session = self._route("downlink")
        if session is None:
            return
        try:
            self._downlink(session)
        finally:
            record({"event": "closed", "kind": "downlink", "session": session.id})
            session.close()

    def do_POST(self):
        session = self._route("uplink")
        if session is None:
            return
        try:
            self._uplink(session)
        finally:
            record({"event": "closed", "kind": "uplink", "session": session.id})
            session.close(uplink_ended=True)

    def do_CONNECT(self):
        # Stands in for a proxy that demands credentials it never accepts.
        record({"event": "connect", "path": self.path,
                "head": bytes(self.rfile.head).decode("latin-1"),
                "head_hex": bytes(self.rfile.head).hex()})
        if OPTIONS.status == 407:
            self._answer(407, PROXY_CHALLENGES)
        else:
            self._answer(405)

    def _downlink(self, session):
        if OPTIONS.head_delay:
            if session.closed.wait(OPTIONS.head_delay):
                return
        if OPTIONS.huge_head:
            line = b"X-Filler: " + b"a" * 100 + b"\r\n"
            head = b"HTTP/1.1 200 OK\r\n" + line * (OPTIONS.huge_head // len(line) + 1)
            self.wfile.write(head[:OPTIONS.huge_head])
            session.closed.wait(OPTIONS.limit)
            return
        if OPTIONS.status != 200:
            extra = b""
            if OPTIONS.status == 407:
                extra = PROXY_CHALLENGES
            self._answer(OPTIONS.status, extra)
            return
        sock = session.connect()
        if sock is None:
            self._answer(502)
            return
        head = b"HTTP/1.1 200 OK\r\n"
        xhost = OPTIONS.xhost
        if xhost is None:
            host, port = session.target
            xhost = "%s:%d" % (host, port)
        if xhost != "-":
            head += b"X-Host: " + xhost.encode("latin-1") + b"\r\n"
        if OPTIONS.chunking != "plain":
            head += b"Transfer-Encoding: " + OPTIONS.te.encode("latin-1") + b"\r\n"
        head += b"Connection: close\r\n\r\n"
        self.wfile.write(head + OPTIONS.early.encode("latin-1"))
        first = True
        # Once the uplink has ended the target's connection is only
        # half-closed and may stay open: from then on the downlink also ends
        # when the client closes it (before, that is seen at the next write).
        watched = [sock, session.uplink_end_r]
        while True:
            try:
                ready, _, _ = select.select(watched, [], [])
            except (OSError, ValueError):
                return
            if session.uplink_end_r in ready:
                watched = [sock, self.connection]
            if self.connection in ready and self._client_gone(self.connection):
                return
            if sock not in ready:
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            self._write_body(data, first)
            first = False

    @staticmethod
    def _client_gone(client):
        # A client sends nothing on the downlink after its head.
        try:
            return not client.recv(4096)
        except ssl.SSLWantReadError:
            return False
        except OSError:
            return True

    def _write_body(self, data, first):
        mode = OPTIONS.chunking
        out = self.wfile
        if mode == "plain":
            out.write(data)
        elif mode == "ext":
            out.write(b"%x;name=value\r\n%s\r\n" % (len(data), data))
        elif mode == "upper":
            out.write(b" %08X\r\n%s\r\n" % (len(data), data))
        elif mode == "zero":
            out.write(b"0\r\n\r\n%x\r\n%s\r\n" % (len(data), data))
        elif mode == "tiny":
            pieces = [data[i:i + 7] for i in range(0, len(data), 7)]
            out.write(b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces))
        elif mode == "split":
            size = b"%x" % len(data)
            half = len(data) // 2
            for piece in (size[:1], size[1:] + b"\r", b"\n" + data[:half], data[half:] + b"\r",
                          b"\n"):
                if piece:
                    out.write(piece)
                    time.sleep(0.002)
        elif mode == "badtrailer":
            out.write(b"%x\r\n%s%s" % (len(data), data, b"XY" if first else b"\r\n"))
        else:
            out.write(b"%x\r\n%s\r\n" % (len(data), data))

    def _uplink(self, session):
        sock = session.connect()
        if sock is None:
            return
        # The uplink is never answered: the client does not read it.
        source = self.rfile
        while not session.closed.is_set():
            line = source.readline(65537)
            if not line.endswith(b"\r\n"):
                return
            size_text = line[:-2].split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError:
                return
            if size == 0:
                return
            data = source.read(size)
            if len(data) != size or source.read(2) != b"\r\n":
                return
            try:
                sock.sendall(data)
            except OSError:
                return


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients that hang up or fail the TLS handshake are part of the tests.
        pass

    def __init__(self, tls_context):
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), Handler)


def serve_echo(tls_context=None):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def echo(conn):
        try:
            if tls_context is not None:
                conn.settimeout(HANDSHAKE_TIMEOUT)
                conn = tls_context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        finally:
            conn.close()

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--target")
    parser.add_argument("--tls-echo", action="store_true")
    parser.add_argument("--chunking", default="normal",
                        choices=["normal", "ext", "upper", "zero", "split", "tiny", "plain",
                                 "badtrailer"])
    parser.add_argument("--te", default="chunked")
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--head-delay", type=float, default=0.0)
    parser.add_argument("--huge-head", type=int, default=0)
    parser.add_argument("--xhost")
    parser.add_argument("--early", default="")
    parser.add_argument("--record")
    parser.add_argument("--limit", type=float, default=60.0)
    OPTIONS = parser.parse_args()
    deadline = time.monotonic() + OPTIONS.limit

    context = None
    if OPTIONS.cert and OPTIONS.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(OPTIONS.cert, OPTIONS.key)

    echo_port = serve_echo()
    tls_echo_port = serve_echo(context) if OPTIONS.tls_echo and context else 0
    if OPTIONS.target:
        OPTIONS.default_target = parse_target(OPTIONS.target)
        if OPTIONS.default_target is None:
            sys.exit("--target must be a loopback host:port")
    else:
        OPTIONS.default_target = ("127.0.0.1", echo_port)

    server = Server(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1], "echo_port": echo_port,
                      "tls_echo_port": tls_echo_port}), flush=True)

    peer_support.serve_until_stdin_closes(deadline)


if __name__ == "__main__":
    main()
