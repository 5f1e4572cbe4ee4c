#!/usr/bin/python3
"""Sync server and notification server for the sync engine's tests.

Serves HTTPS (--cert/--key) on 127.0.0.1 with a port the system picks; both
servers share it: the sync requests (/get_auth_url, /get_auth_token,
/get_base_id, /get_data, /set_data) and the notification requests (/get,
/set). Form fields arrive as application/x-www-form-urlencoded POST bodies;
every answer is a JSON object with "error_code".

The sync server keeps, per account (user id) and type, every version's text
(versions 1, 2, ...), hands out text patches against the version a client
holds, and applies the patches clients push, with Debian's
python3-diff-match-patch. The notification server keeps one value per key
and holds a "get" carrying the current value as "old_value" until the value
changes or the client goes away.

Prints one line {"port": N}; then reads commands from stdin, one JSON object
per line, and answers each with one JSON line:
  {"op": "stats"}                    request counts by name, the "set_data"
                                     types received, waits held per key, the
                                     "set" requests received
  {"op": "fail", "request": name, "error_code": c, "count": n}
                                     the next n answers to that request carry
                                     error code c
  {"op": "status", "request": name, "status": s, "count": n}
                                     the next n answers to that request are
                                     HTTP status s with an empty body
  {"op": "put", "user": u, "type": t, "text": s, "quiet": q}
                                     another client stores a new version
                                     (and the key's value becomes it, unless
                                     q is true: a change no notice has told)
  {"op": "rewind", "user": u, "type": t, "keep": k}
                                     forget versions above k (the server's
                                     data goes back in time)
  {"op": "notify", "key": k, "value": v}
                                     sets a notification value
  {"op": "data", "user": u, "type": t}
                                     the current version and text
  {"op": "reply", "request": name, "body": object}
                                     the next answer to that request is body
  {"op": "patch_raw", "user": u, "type": t, "text": s}
                                     the next get_data answer for that
                                     account and type is a patch with this text
Ends at end of stdin or after --limit seconds.
"""

import argparse
import json
import select
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import ThreadingHTTPServer

from diff_match_patch import diff_match_patch

import peer_support


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.versions = {}  # (user, type) -> [text of version 1, 2, ...]
        self.base_ids = {}  # (user, talvo id) -> base id
        self.next_base_id = 37
        self.values = {}  # key -> text
        self.failures = {}  # request -> [error code, count]
        self.statuses = {}  # request -> [HTTP status, count]
        self.counts = {}
        self.set_data_types = []
        self.sets = []
        self.waits = {}  # key -> waits held now
        self.raw_patches = {}  # (user, type) -> patch text
        self.replies = {}  # request -> the next answer, as given
        self.dmp = diff_match_patch()

    def count(self, name):
        self.counts[name] = self.counts.get(name, 0) + 1

    def status(self, name):
        entry = self.statuses.get(name)
        if not entry or entry[1] <= 0:
            return None
        entry[1] -= 1
        return entry[0]

    def failure(self, name):
        entry = self.failures.get(name)
        if not entry or entry[1] <= 0:
            return None
        entry[1] -= 1
        return entry[0]

    def current(self, user, type_):
        texts = self.versions.get((user, type_), [])
        return len(texts), (texts[-1] if texts else "")


STATE = State()


class Handler(peer_support.QuietHandler):

    def answer(self, payload):
        body = json.dumps(payload).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8") if length else ""
        fields = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        name = urllib.parse.urlsplit(self.path).path.strip("/")
        with STATE.lock:
            STATE.count(name)
            status = STATE.status(name)
            code = STATE.failure(name) if status is None else None
            reply = STATE.replies.pop(name, None) if status is None else None
        if status is not None:
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if reply is not None:
            self.answer(reply)
            return
        if code is not None:
            self.answer({"error_code": code})
            return
        handler = getattr(self, "handle_" + name, None)
        if handler is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        handler(fields)

    def handle_get_auth_url(self, fields):
        self.answer({"error_code": 0,
                     "auth_url": "https://accounts.example/auth?redirect=" + fields.get("redirect_uri", "")})

    def handle_get_auth_token(self, fields):
        code = fields.get("code", "")
        self.answer({"error_code": 0, "auth_token": "token-" + code, "user_id": "user-" + code})

    def handle_get_base_id(self, fields):
        key = (fields.get("user_id"), fields.get("talvo_id"))
        with STATE.lock:
            is_new = key not in STATE.base_ids
            if is_new:
                STATE.base_ids[key] = STATE.next_base_id
                STATE.next_base_id += 1
            self.answer({"error_code": 0, "is_new": is_new, "base_id": STATE.base_ids[key]})

    def handle_get_data(self, fields):
        user, type_ = fields.get("user_id"), fields.get("type")
        base = int(fields.get("base_version", "-1"))
        with STATE.lock:
            version, text = STATE.current(user, type_)
            raw = STATE.raw_patches.pop((user, type_), None)
            texts = list(STATE.versions.get((user, type_), []))
        if version == 0:
            self.answer({"error_code": 0, "version": 0})
        elif raw is not None:
            self.answer({"error_code": 0, "version": version, "data": {"is_patch": True, "text": raw}})
        elif base == version:
            self.answer({"error_code": 0, "version": version})
        elif 0 < base < version:
            patch = STATE.dmp.patch_toText(STATE.dmp.patch_make(texts[base - 1], text))
            self.answer({"error_code": 0, "version": version, "data": {"is_patch": True, "text": patch}})
        else:
            self.answer({"error_code": 0, "version": version, "data": {"is_patch": False, "text": text}})

    def handle_set_data(self, fields):
        user, type_ = fields.get("user_id"), fields.get("type")
        base = int(fields.get("base_version", "-1"))
        with STATE.lock:
            STATE.set_data_types.append(type_)
            version, text = STATE.current(user, type_)
            if base != version and not (base == -1 and version == 0):
                self.answer({"error_code": 3})
                return
            patched, results = STATE.dmp.patch_apply(STATE.dmp.patch_fromText(fields.get("patch", "")),
                                                     text if version > 0 else "")
            if not all(results):
                self.answer({"error_code": 1})
                return
            STATE.versions.setdefault((user, type_), []).append(patched)
            self.answer({"error_code": 0, "new_version": version + 1})

    def handle_set(self, fields):
        with STATE.lock:
            STATE.sets.append([fields.get("key"), fields.get("value"), fields.get("override")])
            STATE.values[fields.get("key")] = fields.get("value")
            STATE.lock.notify_all()
        self.answer({"error_code": 0})

    def client_gone(self):
        # A waiting client sends nothing more: anything readable is its
        # close (a TLS close alert or the end of the stream).
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable)
        except (OSError, ValueError):
            return True

    def handle_get(self, fields):
        key = fields.get("key")
        old = fields.get("old_value")
        with STATE.lock:
            STATE.waits[key] = STATE.waits.get(key, 0) + 1
            try:
                while True:
                    value = STATE.values.get(key)
                    if value is not None and (old is None or value != old):
                        break
                    STATE.lock.wait(0.05)
                    if self.client_gone():
                        self.close_connection = True
                        return
            finally:
                STATE.waits[key] -= 1
        self.answer({"error_code": 0, "value": value})


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context is not None:
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass


def command(line):
    cmd = json.loads(line)
    op = cmd.get("op")
    with STATE.lock:
        if op == "stats":
            return {"counts": STATE.counts, "set_data_types": STATE.set_data_types,
                    "waits": STATE.waits, "sets": STATE.sets}
        if op == "fail":
            STATE.failures[cmd["request"]] = [cmd["error_code"], cmd.get("count", 1)]
            return {"ok": True}
        if op == "put":
            texts = STATE.versions.setdefault((cmd["user"], cmd["type"]), [])
            texts.append(cmd["text"])
            if not cmd.get("quiet", False):
                STATE.values[cmd["user"] + "-" + cmd["type"] + "-ready"] = str(len(texts))
                STATE.lock.notify_all()
            return {"version": len(texts)}
        if op == "rewind":
            texts = STATE.versions.setdefault((cmd["user"], cmd["type"]), [])
            del texts[cmd["keep"]:]
            return {"version": len(texts)}
        if op == "notify":
            STATE.values[cmd["key"]] = cmd["value"]
            STATE.lock.notify_all()
            return {"ok": True}
        if op == "data":
            version, text = STATE.current(cmd["user"], cmd["type"])
            return {"version": version, "text": text}
        if op == "status":
            STATE.statuses[cmd["request"]] = [cmd["status"], cmd.get("count", 1)]
            return {"ok": True}
        if op == "reply":
            STATE.replies[cmd["request"]] = cmd["body"]
            return {"ok": True}
        if op == "patch_raw":
            STATE.raw_patches[(cmd["user"], cmd["type"])] = cmd["text"]
            return {"ok": True}
    return {"error": "unknown op"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--limit", type=float, default=3600)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = Server(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    deadline = time.monotonic() + args.limit
    while time.monotonic() < deadline:
        readable, _, _ = select.select([sys.stdin], [], [], 1.0)
        if not readable:
            continue
        line = sys.stdin.readline()
        if not line:
            break
        if line.strip():
            print(json.dumps(command(line)), flush=True)
    server.shutdown()


if __name__ == "__main__":
    main()
