#!/usr/bin/python3
"""The bundled page of testing/peers/demo_page.py as the objects and packages
a session would hand the device, one per line, for benches that feed a fake
session without the peer:

  create ID TYPE [KEY KIND VALUE]...   KIND i32 | i64 | dbl | str | blob;
                                       str and blob values in hex
  package ID HEX
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "peers"))

import demo_page  # noqa: E402
import protocol_wire as pw  # noqa: E402
import render_commands as rc  # noqa: E402
import render_peer  # noqa: E402


def value(v):
    v = pw.value_from_json(v)
    kind = v["t"]
    if kind in ("i32", "i64"):
        return kind, str(v["v"])
    if kind == "dbl":
        return kind, repr(float(v["v"]))
    if kind == "str":
        return kind, v["v"].encode().hex() or "-"
    if kind == "blob":
        return kind, v["hex"] or "-"
    raise SystemExit("unsupported value %r" % (v,))


def main():
    for cmd in demo_page.peer_commands():
        name, oid = cmd["cmd"], cmd["id"]
        if name == "create":
            fields = ["create", str(oid), str(pw.value_from_json(cmd["type"])["v"])]
            for key, v in (cmd.get("attributes") or {}).items():
                fields += [str(int(key))] + list(value(v))
            print(" ".join(fields))
        elif name == "package":
            print("package", oid, cmd["hex"])
        elif name == "gc_size":
            print("package", oid, (b"\x00" + rc.int_size((cmd["width"], cmd["height"]))).hex())
        elif name == "gc_trace":
            print("package", oid, render_peer.gc_trace_package(cmd["dirty"], cmd["commands"]).hex())
        elif name == "gc_patch":
            print("package", oid, render_peer.gc_patch_package(cmd["dirty"], cmd["operations"]).hex())
        else:
            raise SystemExit("unsupported command %r" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
