#!/usr/bin/python3
"""Scriptable stand-in for the service's HTTP servers, for the client tests.

Every listener plays one role on 127.0.0.x with a port the system picks (or
the one given), over HTTPS when it is marked "tls" (--cert and --key), else
plain HTTP:

  --listen NAME=ADDRESS[:PORT]/ROLE[/tls]

PORT "@OTHER" takes the port of the listener OTHER (listed before), so that
servers on several loopback addresses can share one port.

Roles and their default answers:
  dispatch   GET /dispatch/ and /switch/: the scripted "body" (status 200)
  address    GET /address/: the scripted "body" ("key host" lines)
  probe      GET /wifisignin.htm: a page holding --check-sentence; with
             "portal": true a hotspot's sign-in page instead (reached through
             a redirect); HEAD anything: 200, no body
  report     GET /?v=1...: the client's address as the body ("127.0.0.1")
  search     GET /search: a results page that states the public address
             (--search-address) before "Your public IP address"
  corvel     the configuration server: GET /api/pid_gen.php: --corvel-id;
             GET /auto_gears.php: the scripted "body" (else
             --corvel-settings), or 304 when "sig" is the first 16 hex digits
             of that body's MD5; any other path with a scripted "body" or
             "body_hex" (bytes, e.g. an image): 200 with it, as the app
             portal serves product records and icons; else 404
  account    GET /api/el_auth.php: "ok" when "pass" is --account-password,
             else "refused\n\nWrong password"; a scripted "body" instead
  collector  POST /collect2/ (log chunks) and /info/report.php (the backup
             log): "ok", or the scripted "body"
  tarsel     GET /gdefense/ (the black-list verdict): the scripted "body",
             else "0"
  oplog      POST /api/log_op.php (the configuration server's operation
             log, a form): "ok"; the request line carries the form
  pac        GET any path: a proxy auto-configuration script
             (application/x-ns-proxy-autoconfig): the scripted "body", else
             the file named by --pac-file (read per request), else a script
             answering "DIRECT"

The script (--script, JSON, read afresh for every request) overrides a
listener's answers: {"NAME": {"status": 503, "body": "...", "delay_ms": 0,
"hang": false, "portal": false, "headers": [[name, value]]}}. "hang" keeps
the connection open without an answer until the peer exits. A listener's
"paths" ({"/path": {...}}) overrides its answers for one path.

Prints one JSON line with the ports ({"ports": {"NAME": port}}), then one
JSON line per request: listener, role, method, path, query (the raw text),
params (decoded, last value wins), the Host header and, for a form POST,
form (its fields decoded, last value wins). Ends when stdin
reaches end of file or after --limit seconds.
"""

import argparse
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

import peer_support

STOP = threading.Event()
PRINT_LOCK = threading.Lock()


def emit(record):
    with PRINT_LOCK:
        sys.stdout.write(json.dumps(record, sort_keys=True) + "\n")
        sys.stdout.flush()


def load_script(path):
    if not path or not os.path.exists(path):
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


SEARCH_PAGE = """<html><head><title>what is my ip - Search</title></head>
<body><div class="result"><div class="answer">{address}</div>
<div class="label">Your public IP address</div></div>
<div class="other">Also 10.20.30.40 appears later on the page.</div></body></html>
"""

PORTAL_PAGE = """<html><head><title>Hotspot sign-in</title></head>
<body><form action="/login" method="post">Please sign in to use this network.
<input name="room"></form></body></html>
"""


class Handler(peer_support.QuietHandler):
    server_version = "ServicePeer"
    sys_version = ""

    def _answer(self, status, body, headers=(), head_only=False):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if not head_only:
            self.wfile.write(data)
        self.close_connection = True

    def _handle(self, method, form=None):
        server = self.server
        url = urllib.parse.urlsplit(self.path)
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        record = {"listener": server.name, "role": server.role, "method": method,
                  "path": url.path, "query": url.query, "params": params,
                  "host": self.headers.get("Host", "")}
        if form is not None:
            record["form"] = form
        emit(record)
        action = path_action(load_script(server.options.script).get(server.name, {}), url.path)
        if action.get("delay_ms"):
            time.sleep(action["delay_ms"] / 1000.0)
        if action.get("hang"):
            STOP.wait(server.options.limit)
            self.close_connection = True
            return
        headers = [tuple(h) for h in action.get("headers", [])]
        head_only = method == "HEAD"
        if "status" in action and action["status"] != 200:
            self._answer(action["status"], action.get("body", ""), headers, head_only)
            return
        role = server.role
        if role in ("dispatch", "address"):
            self._answer(200, action.get("body", ""), headers, head_only)
        elif role == "probe":
            if head_only:
                self._answer(200, "", headers, True)
            elif url.path == "/signin":
                self._answer(200, PORTAL_PAGE, [("Content-Type", "text/html")])
            elif action.get("portal"):
                self._answer(302, "", [("Location", "/signin")])
            else:
                page = ("<html><body><p>" + server.options.check_sentence +
                        "</p></body></html>")
                self._answer(200, action.get("body", page), [("Content-Type", "text/html")])
        elif role == "report":
            self._answer(200, action.get("body", self.client_address[0]), headers, head_only)
        elif role == "search":
            page = SEARCH_PAGE.format(address=server.options.search_address)
            self._answer(200, action.get("body", page), [("Content-Type", "text/html")],
                         head_only)
        elif role == "corvel":
            self._answer(*corvel_answer(url.path, params, action, server.options),
                         headers=headers, head_only=head_only)
        elif role == "collector":
            self._answer(*collector_answer(url.path, action), headers=headers, head_only=head_only)
        elif role == "tarsel":
            self._answer(*tarsel_answer(url.path, action), headers=headers, head_only=head_only)
        elif role == "oplog":
            self._answer(*oplog_answer(method, url.path, action), headers=headers,
                         head_only=head_only)
        elif role == "pac":
            status, body = pac_answer(action, server.options)
            self._answer(status, body, headers + [("Content-Type", PAC_TYPE)], head_only)
        elif role == "account":
            self._answer(*account_answer(url.path, params, action, server.options),
                         headers=headers, head_only=head_only)
        else:
            self._answer(404, "no role", headers, head_only)

    def do_GET(self):
        self._handle("GET")

    def do_HEAD(self):
        self._handle("HEAD")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self._handle("POST", post_form(self.headers.get("Content-Type", ""), body))


def post_form(content_type, body):
    """The fields of a form-encoded POST body (None for another body)."""
    if not content_type.startswith("application/x-www-form-urlencoded"):
        return None
    text = body.decode("utf-8", "replace")
    return dict(urllib.parse.parse_qsl(text, keep_blank_values=True))


def path_action(action, path):
    """A listener's scripted answer with its entry for this path laid over it."""
    override = action.get("paths", {}).get(path)
    if override is None:
        return action
    merged = {k: v for k, v in action.items() if k != "paths"}
    merged.update(override)
    return merged


def corvel_answer(path, params, action, options):
    """(status, body) of the configuration server."""
    if path == "/api/pid_gen.php":
        return 200, action.get("body", options.corvel_id)
    if path == "/auto_gears.php":
        body = action.get("body", options.corvel_settings)
        digest = hashlib.md5(body.encode("utf-8")).hexdigest()[:16]
        if params.get("sig") == digest:
            return 304, ""
        return 200, body
    if "body_hex" in action:
        return 200, bytes.fromhex(action["body_hex"])
    if "body" in action:
        return 200, action["body"]
    return 404, "unknown path"


def collector_answer(path, action):
    """(status, body) of the log collector and report endpoint."""
    if path not in ("/collect2/", "/info/report.php"):
        return 404, "unknown path"
    return action.get("status", 200), action.get("body", "ok")


def tarsel_answer(path, action):
    """(status, body) of the black-list verdict: the client's count of
    blocked connections as decimal text."""
    if path != "/gdefense/":
        return 404, "unknown path"
    return 200, action.get("body", "0")


def account_answer(path, params, action, options):
    """(status, body) of the account service."""
    if path != "/api/el_auth.php":
        return 404, "unknown path"
    if "body" in action:
        return 200, action["body"]
    if params.get("pass") == options.account_password:
        return 200, "ok"
    return 200, "refused\n\nWrong password"


def oplog_answer(method, path, action):
    """(status, body) of the operation log: the form itself is reported
    with the request."""
    if path != "/api/log_op.php":
        return 404, "unknown path"
    if method != "POST":
        return 405, "POST only"
    return 200, action.get("body", "ok")


PAC_TYPE = "application/x-ns-proxy-autoconfig"
DIRECT_PAC = 'function FindProxyForURL(url, host) { return "DIRECT"; }\n'


def pac_answer(action, options):
    """(status, body) of a proxy auto-configuration file."""
    if "body" in action:
        return 200, action["body"]
    if options.pac_file:
        try:
            with open(options.pac_file, encoding="utf-8") as f:
                return 200, f.read()
        except OSError:
            return 404, "no script"
    return 200, DIRECT_PAC


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_listen(text, ports):
    name, _, rest = text.partition("=")
    parts = rest.split("/")
    address = parts[0]
    role = parts[1] if len(parts) > 1 else "dispatch"
    tls = len(parts) > 2 and parts[2] == "tls"
    host, _, port = address.partition(":")
    port = ports[port[1:]] if port.startswith("@") else int(port or 0)
    return name, host, port, role, tls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--script")
    parser.add_argument("--limit", type=float, default=120)
    parser.add_argument("--check-sentence", default="Talvo sign-in check succeeded.")
    parser.add_argument("--search-address", default="198.51.100.7")
    parser.add_argument("--corvel-id", default="talvo-test-id-1")
    parser.add_argument("--corvel-settings", default="refresh\t60\n")
    parser.add_argument("--account-password", default="test-password")
    parser.add_argument("--pac-file")
    options = parser.parse_args()

    context = None
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)

    ports = {}
    servers = []
    for text in options.listen:
        name, host, port, role, tls = parse_listen(text, ports)
        if not host.startswith("127."):
            sys.exit("service_peer: loopback addresses only")
        server = Server((host, port), Handler)
        if tls:
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        server.name = name
        server.role = role
        server.options = options
        ports[name] = server.server_address[1]
        servers.append(server)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    emit({"ports": ports})

    def watch_stdin():
        sys.stdin.read()
        STOP.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    STOP.wait(options.limit)
    STOP.set()
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
