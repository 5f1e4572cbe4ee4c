#!/usr/bin/python3
"""A scripted stand-in for an HTTP proxy, for tests of CONNECT clients.

Listens on 127.0.0.1 (a free port) and prints one JSON line {"port": N}.
Connection number i (from 0) follows step i of the script; connections
beyond the script are closed at once. Each step is a JSON object:

  "reply":    text sent (each character one byte, code points below 256)
              once the request head (through the empty line) has arrived;
              absent or null: nothing is sent (the client waits for ever)
  "pad":      that many 'x' bytes appended to the reply
  "parts":    split the reply after these byte offsets, with "pause_ms"
              (default 200) between the writes
  "then":     after the reply: "close" (default), "hold" (keep the
              connection open until the client closes it) or "echo" (send
              back every byte received from then on)

For every connection one line {"conn": i, "hex": H} reports the exact bytes
received up to the end of the request head (all of them if the client
closed first), in hexadecimal. The stub ends when its stdin closes or after
--limit seconds, printing {"connections": N} last.

Standard library only.
"""

import argparse
import json
import socket
import sys
import threading
import time

_print_lock = threading.Lock()


def emit(obj):
    with _print_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def read_head(conn, limit=65536):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def serve(conn, index, step):
    try:
        if step is None:
            emit({"conn": index, "hex": ""})
            return
        data = read_head(conn)
        end = data.find(b"\r\n\r\n")
        head = data if end < 0 else data[: end + 4]
        emit({"conn": index, "hex": head.hex()})
        reply = step.get("reply")
        if reply is None:
            while conn.recv(4096):
                pass
            return
        payload = reply.encode("latin-1") + b"x" * int(step.get("pad", 0))
        cuts = [0] + [int(c) for c in step.get("parts", [])] + [len(payload)]
        for n, (a, b) in enumerate(zip(cuts, cuts[1:])):
            if n:
                time.sleep(step.get("pause_ms", 200) / 1000.0)
            conn.sendall(payload[a:b])
        then = step.get("then", "close")
        if then == "echo":
            rest = data[len(head):]
            if rest:
                conn.sendall(rest)
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
        elif then == "hold":
            while conn.recv(65536):
                pass
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True, help="JSON list of steps")
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()
    script = json.loads(args.script)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.1)
    emit({"port": listener.getsockname()[1]})

    done = threading.Event()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    deadline = time.monotonic() + args.limit
    count = 0
    while not done.is_set() and time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        step = script[count] if count < len(script) else None
        threading.Thread(target=serve, args=(conn, count, step), daemon=True).start()
        count += 1
    # The last line, after every connection line that was due.
    emit({"connections": count})
    sys.stdout.flush()


if __name__ == "__main__":
    main()
