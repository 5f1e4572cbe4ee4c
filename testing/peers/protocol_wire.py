#!/usr/bin/python3
"""Replication protocol wire forms, as the rendering-server test peer speaks them.

Written on its own from the wire format, sharing nothing with the engine, so
that a framing mistake made in the engine cannot cancel itself out in tests.

Pieces (all usable on their own):
  * tagged values (PackValue) <-> canonical JSON:
      {"t":"null"} {"t":"i32","v":5} {"t":"i64","v":5} {"t":"dbl","v":1.5}
      {"t":"str","v":"text"} {"t":"strhex","hex":"ff00"} {"t":"blob","hex":"0102"}
      {"t":"arr","v":[...]}
    A non-finite double reads as {"t":"dbl","v":"nan"|"inf"|"-inf","hex":<8 bytes LE>}.
    A string, blob or array of at most 255 that arrived in the long form carries
    "long": true.  When encoding, "long": true/false forces the form, and the
    shorthands null, true/false (i32 1/0), int (i32, must fit), float (dbl),
    "text" (str) and [...] (arr) are accepted.
  * attribute records: {"key": -1, "value": V} or {"name": "x", "value": V}
    ({"namehex": ...} for a name that is not UTF-8).
  * messages (5-byte header: uint32 object id, uint8 kind, then the body).
  * packets (8 or 12-byte header, cut at 1343 bytes) with sequence numbers and
    acknowledgements.
  * the per-channel deflate streams and their jumbo messages.
  * the device object's packages, by kind and fields (encode_device_package,
    decode_device_package), and the view's and frame's likewise
    (encode_object_package, decode_object_package).

Command line (hex may be "-" to read it from stdin; output is one JSON document):
  protocol_wire.py decode HEX [--no-compression]    a byte stream of packets
  protocol_wire.py encode JSON                      messages -> packet stream hex
  protocol_wire.py decode-message HEX [--lenient]
  protocol_wire.py encode-message JSON
  protocol_wire.py decode-value HEX
  protocol_wire.py encode-value JSON
  protocol_wire.py inflate HEX [HEX ...]            jumbo bodies of one channel
  protocol_wire.py encode-device JSON               {"kind": K|name, "fields": {..}} -> hex
  protocol_wire.py decode-device HEX                a device package's kind and fields
  protocol_wire.py encode-object JSON               {"object": "view"|"frame", "kind", "fields"} -> hex
  protocol_wire.py decode-object view|frame HEX     a view or frame package's kind and fields
For "encode" the JSON is {"messages":[<message>...], "compression":true,
"first_seq":1, "ack":0, "timestamp":null}; every message carries "priority".
"""

import collections
import hashlib
import json
import math
import re
import struct
import sys
import zlib

MAX_PACKET_SIZE = 1343
HEADER_SIZE = 8
TIMESTAMP_HEADER_SIZE = 12
CHANNELS = 32
COMPRESSION_BOUND = 24  # channels 1..23 are deflated when compression is on
JUMBO_PIECE = 1380
MESSAGE_HEADER_SIZE = 5
SYNC_FLUSH_TAIL = b"\x00\x00\xff\xff"
DEFAULT_MAX_RECORD = 64 * 1024 * 1024

BIT_LAST = 1 << 21
BIT_SEQ = 1 << 22
BIT_ACK = 1 << 23
BIT_TIMESTAMP = 1 << 24
RESERVED_MASK = 0xFE000000

KIND_NAMES = {
    1: "attributes",
    2: "package",
    3: "create",
    4: "delete",
    5: "jumbo",
    6: "addref",
    7: "release",
    18: "package_tags",
    21: "jumbo_tags",
    240: "heartbeat",
    241: "alive",
    254: "suspend",
    255: "disconnect",
}
KINDS = {name: kind for kind, name in KIND_NAMES.items()}
CONTROL_KINDS = (240, 241, 254, 255)
JUMBO_KINDS = (5, 21)
SHUTDOWN_REASON = -1100
PROFILE_TAG_EVENT = 128


class WireError(Exception):
    """A malformed input: code is a stable identifier, reason says what and where."""

    def __init__(self, code, reason):
        super().__init__(f"{code}: {reason}")
        self.code = code
        self.reason = reason


# ---------------------------------------------------------------- scalars

def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def i32(b, off):
    return struct.unpack_from("<i", b, off)[0]


def seq_delta(a, b):
    """a - b as a signed 16-bit value (sequence arithmetic)."""
    d = (a - b) & 0xFFFF
    return d - 0x10000 if d >= 0x8000 else d


def string_to_tag(text):
    """Four-character code packed in memory order; shorter text leaves zero bytes."""
    raw = text.encode("latin-1")[:4]
    return struct.unpack("<I", raw.ljust(4, b"\x00"))[0]


def tag_to_string(tag):
    if tag == 0:
        return ""
    return struct.pack("<I", tag).decode("latin-1")


def _hex(data):
    return bytes(data).hex()


def _unhex(text, what="hex"):
    try:
        return bytes.fromhex(text)
    except (TypeError, ValueError):
        raise WireError("bad_input", f"{what} is not hexadecimal: {text!r}") from None


# ---------------------------------------------------------------- tagged values

TAG_NULL, TAG_STR, TAG_I32, TAG_DBL, TAG_BLOB, TAG_ARR, TAG_I64 = 0, 1, 2, 3, 4, 5, 6
SHORT_FORM = 10
MAX_VALUE_DEPTH = 100


def value_from_json(j):
    """Normalises shorthand JSON into the canonical value form."""
    if j is None:
        return {"t": "null"}
    if isinstance(j, bool):
        return {"t": "i32", "v": int(j)}
    if isinstance(j, int):
        if not -0x80000000 <= j <= 0x7FFFFFFF:
            raise WireError("bad_input", f"integer {j} does not fit 32 bits; use {{\"t\":\"i64\"}}")
        return {"t": "i32", "v": j}
    if isinstance(j, float):
        return {"t": "dbl", "v": j}
    if isinstance(j, str):
        return {"t": "str", "v": j}
    if isinstance(j, list):
        return {"t": "arr", "v": [value_from_json(e) for e in j]}
    if isinstance(j, dict) and "t" in j:
        out = dict(j)
        if j["t"] == "arr":
            out["v"] = [value_from_json(e) for e in j.get("v", [])]
        return out
    raise WireError("bad_input", f"not a value: {j!r}")


def _length_prefix(long_tag, n, force_long):
    if force_long is None:
        force_long = n > 255
    if force_long:
        return bytes([long_tag]) + struct.pack("<I", n)
    if n > 255:
        raise WireError("bad_input", f"short form cannot hold length {n}")
    return bytes([long_tag + SHORT_FORM, n])


def encode_value(j):
    """Wire form of one tagged value (shorthand accepted)."""
    v = value_from_json(j)
    t = v["t"]
    if t == "null":
        return b"\x00"
    if t == "i32":
        return bytes([TAG_I32]) + struct.pack("<i", v["v"])
    if t == "i64":
        return bytes([TAG_I64]) + struct.pack("<q", v["v"])
    if t == "dbl":
        if "hex" in v:
            raw = _unhex(v["hex"], "double")
            if len(raw) != 8:
                raise WireError("bad_input", "a double's hex is 8 bytes")
            return bytes([TAG_DBL]) + raw
        x = v["v"]
        if isinstance(x, str):
            x = float(x)
        return bytes([TAG_DBL]) + struct.pack("<d", x)
    if t in ("str", "strhex"):
        raw = v["v"].encode("utf-8") if t == "str" else _unhex(v["hex"], "string")
        return _length_prefix(TAG_STR, len(raw), v.get("long")) + raw
    if t == "blob":
        raw = _unhex(v["hex"], "blob")
        return _length_prefix(TAG_BLOB, len(raw), v.get("long")) + raw
    if t == "arr":
        items = v["v"]
        return _length_prefix(TAG_ARR, len(items), v.get("long")) + b"".join(
            encode_value(e) for e in items)
    raise WireError("bad_input", f"unknown value type {t!r}")


def _need(buf, off, n, end, what):
    if off + n > end:
        raise WireError("bad_value",
                        f"{what} needs {n} bytes at offset {off}, {max(0, end - off)} left")


def decode_value(buf, off=0, end=None, depth=0):
    """Reads one tagged value at off; returns (canonical JSON, next offset)."""
    if end is None:
        end = len(buf)
    if depth > MAX_VALUE_DEPTH:
        raise WireError("bad_value", f"arrays nested deeper than {MAX_VALUE_DEPTH}")
    _need(buf, off, 1, end, "value tag")
    tag = buf[off]
    start = off
    off += 1
    if tag == TAG_NULL:
        return {"t": "null"}, off
    if tag == TAG_I32:
        _need(buf, off, 4, end, "32-bit integer")
        return {"t": "i32", "v": i32(buf, off)}, off + 4
    if tag == TAG_I64:
        _need(buf, off, 8, end, "64-bit integer")
        return {"t": "i64", "v": struct.unpack_from("<q", buf, off)[0]}, off + 8
    if tag == TAG_DBL:
        _need(buf, off, 8, end, "double")
        x = struct.unpack_from("<d", buf, off)[0]
        if math.isfinite(x):
            return {"t": "dbl", "v": x}, off + 8
        text = "nan" if math.isnan(x) else ("inf" if x > 0 else "-inf")
        return {"t": "dbl", "v": text, "hex": _hex(buf[off:off + 8])}, off + 8
    if tag in (TAG_STR, TAG_BLOB, TAG_ARR, TAG_STR + SHORT_FORM, TAG_BLOB + SHORT_FORM,
               TAG_ARR + SHORT_FORM):
        long_form = tag < SHORT_FORM
        if long_form:
            _need(buf, off, 4, end, "length")
            n = u32(buf, off)
            off += 4
        else:
            _need(buf, off, 1, end, "length")
            n = buf[off]
            off += 1
        base = tag if long_form else tag - SHORT_FORM
        extra = {"long": True} if long_form and n <= 255 else {}
        if base == TAG_ARR:
            # Each element takes at least one byte: refuse counts the bytes cannot hold.
            if n > end - off:
                raise WireError("bad_value", f"array at offset {start} announces {n} elements, "
                                f"{end - off} bytes left")
            items = []
            for _ in range(n):
                item, off = decode_value(buf, off, end, depth + 1)
                items.append(item)
            return dict({"t": "arr", "v": items}, **extra), off
        _need(buf, off, n, end, "string" if base == TAG_STR else "blob")
        raw = bytes(buf[off:off + n])
        off += n
        if base == TAG_BLOB:
            return dict({"t": "blob", "hex": raw.hex()}, **extra), off
        try:
            return dict({"t": "str", "v": raw.decode("utf-8")}, **extra), off
        except UnicodeDecodeError:
            return dict({"t": "strhex", "hex": raw.hex()}, **extra), off
    raise WireError("bad_value", f"invalid value tag {tag} at offset {start}")


# ---------------------------------------------------------------- attribute records

def attributes_from_json(spec):
    """{"-1": V, "name": V} or [{"key":..|"name":..|"namehex":.., "value": V}] -> list."""
    if spec is None:
        return []
    out = []
    if isinstance(spec, dict):
        for k, v in spec.items():
            if re.fullmatch(r"-?[0-9]+", k):
                out.append({"key": int(k), "value": value_from_json(v)})
            else:
                out.append({"name": k, "value": value_from_json(v)})
        return out
    for rec in spec:
        item = {"value": value_from_json(rec.get("value"))}
        for field in ("key", "name", "namehex"):
            if field in rec:
                item[field] = rec[field]
        if len(item) != 2:
            raise WireError("bad_input",
                            f"attribute needs exactly one of key/name/namehex: {rec!r}")
        out.append(item)
    return out


def encode_attribute(rec):
    if "key" in rec:
        return b"\x00" + struct.pack("<i", rec["key"]) + encode_value(rec["value"])
    name = rec["name"].encode("utf-8") if "name" in rec else _unhex(rec["namehex"], "name")
    if not 0 < len(name) <= 255:
        raise WireError("bad_input", f"attribute name of {len(name)} bytes cannot be written")
    return bytes([len(name)]) + name + encode_value(rec["value"])


def decode_attributes(buf, off, end):
    """Attribute records from off to end."""
    out = []
    while off < end:
        start = off
        try:
            n = buf[off]
            off += 1
            if n == 0:
                _need(buf, off, 4, end, "attribute key")
                rec = {"key": i32(buf, off)}
                off += 4
            else:
                _need(buf, off, n, end, "attribute name")
                raw = bytes(buf[off:off + n])
                off += n
                try:
                    rec = {"name": raw.decode("utf-8")}
                except UnicodeDecodeError:
                    rec = {"namehex": raw.hex()}
            rec["value"], off = decode_value(buf, off, end)
        except WireError as e:
            raise WireError("bad_attribute_record",
                            f"record {len(out)} at message offset {start}: {e.reason}") from None
        out.append(rec)
    return out


def attribute_sort_key(rec):
    """Map order: integer keys first (signed), then names byte-wise."""
    if "key" in rec:
        return (0, rec["key"], b"")
    name = rec["name"].encode("utf-8") if "name" in rec else bytes.fromhex(rec["namehex"])
    return (1, 0, name)


# ---------------------------------------------------------------- profile tag lists

def encode_tags(pairs, tag=None):
    out = bytearray()
    for event, value in pairs:
        out += bytes([event]) + struct.pack("<I", value & 0xFFFFFFFF)
    if tag:
        tag_value = string_to_tag(tag) if isinstance(tag, str) else tag
        out += bytes([PROFILE_TAG_EVENT]) + struct.pack("<I", tag_value)
    out += b"\x00"
    return bytes(out)


def decode_tags(buf, off, end):
    """Pairs of (uint8 event, uint32 value) up to a 0 event; returns (pairs, next offset)."""
    pairs = []
    while True:
        if off >= end:
            raise WireError("tag_list_unterminated", f"profile tag list ends at offset {off} "
                            "before its 0 event")
        event = buf[off]
        off += 1
        if event == 0:
            return pairs, off
        if off + 4 > end:
            raise WireError("tag_list_unterminated", f"profile tag {event} at offset {off - 1} "
                            "lacks its 4-byte value")
        pairs.append([event, u32(buf, off)])
        off += 4


# ---------------------------------------------------------------- messages

def _kind_number(kind):
    if isinstance(kind, int):
        return kind
    if kind in KINDS:
        return KINDS[kind]
    raise WireError("bad_input", f"unknown message kind {kind!r}")


def encode_message(m):
    """Bytes of one message from its JSON description.

    Common fields: kind (number or name), id, body_hex (replaces the body
    entirely), tail_hex (appended after the body).  Per kind: attributes/create
    "attributes" (and create "priority", the int32 field); package "hex" or
    "size"; package/jumbo "tags" [[event, value]...] and, for packages, "tag"
    (text or number) - either makes kind 18/21; delete "flag" (absent: no flag
    byte); heartbeat/alive "value" (null: no value); suspend "on"; disconnect
    "reason"; jumbo "hex" (the compressed piece) with "id" defaulting to the
    channel.
    """
    kind = _kind_number(m.get("kind"))
    tagged = ("tags" in m or m.get("tag")) and kind in (2, 5)
    if tagged:
        kind = 18 if kind == 2 else 21
    default_id = m.get("priority", 0) if kind in JUMBO_KINDS else 0
    object_id = m.get("id", default_id) & 0xFFFFFFFF
    if "body_hex" in m:
        body = _unhex(m["body_hex"], "body")
    elif kind in (1, 3):
        body = b"".join(encode_attribute(r) for r in attributes_from_json(m.get("attributes")))
        if kind == 3:
            body = struct.pack("<i", m.get("priority", 0)) + body
    elif kind in (2, 18):
        body = package_bytes(m)
        if kind == 18:
            body = encode_tags(m.get("tags", []), m.get("tag")) + body
    elif kind in (5, 21):
        body = _unhex(m.get("hex", ""), "jumbo body")
        if kind == 21:
            body = encode_tags(m.get("tags", [])) + body
    elif kind == 4:
        flag = m.get("flag")
        body = b"" if flag is None else bytes([flag & 0xFF])
    elif kind in (6, 7):
        body = b""
    elif kind in (240, 241):
        value = m.get("value", 0)
        body = b"" if value is None else struct.pack("<I", value & 0xFFFFFFFF)
    elif kind == 254:
        body = bytes([1 if m.get("on", True) else 0])
    elif kind == 255:
        body = struct.pack("<i", m.get("reason", SHUTDOWN_REASON))
    else:
        raise WireError("bad_input", f"kind {kind} needs body_hex")
    tail = _unhex(m.get("tail_hex", ""), "tail")
    return struct.pack("<IB", object_id, kind & 0xFF) + body + tail


def package_bytes(m):
    if "hex" in m:
        return _unhex(m["hex"], "package")
    size = m.get("size", 0)
    fill = m.get("fill")
    if fill is None:
        return bytes(i & 0xFF for i in range(size))
    return bytes([fill & 0xFF]) * size


def decode_message(data, lenient=False):
    """Parses one complete message.

    Returns (message JSON, problems).  A message the receiving engine would
    reject raises WireError.  problems lists (code, reason) for forms the
    engine accepts but that a sender following the wire format never writes
    (extra body bytes, a missing heartbeat value, ...); lenient drops them.
    Jumbo messages keep their compressed bytes in "compressed" (bytes).
    """
    data = bytes(data)
    end = len(data)
    problems = []
    if end < MESSAGE_HEADER_SIZE:
        raise WireError("message_too_short", f"message of {end} bytes has no 5-byte header")
    object_id, kind = struct.unpack_from("<IB", data, 0)
    msg = {"kind": kind, "kind_name": KIND_NAMES.get(kind, "unknown"), "id": object_id, "size": end}
    off = MESSAGE_HEADER_SIZE
    body = end - off

    def extra(expected):
        if body > expected:
            problems.append(("bad_body_length", f"kind {kind} body has {body} bytes, "
                             f"{expected} expected"))

    if kind == 1:
        msg["attributes"] = decode_attributes(data, off, end)
    elif kind == 3:
        if body < 4:
            raise WireError("truncated_body", f"create message body of {body} bytes lacks the "
                            "int32 priority")
        msg["priority"] = i32(data, off)
        msg["attributes"] = decode_attributes(data, off + 4, end)
    elif kind == 2:
        msg["data_hex"] = data[off:].hex()
    elif kind == 18:
        pairs, off = decode_tags(data, off, end)
        msg["tags"] = [p for p in pairs if p[0] != PROFILE_TAG_EVENT]
        tag_pairs = [p for p in pairs if p[0] == PROFILE_TAG_EVENT]
        if tag_pairs:
            msg["tag"] = tag_pairs[-1][1]
            msg["tag_text"] = tag_to_string(tag_pairs[-1][1])
        events = [p[0] for p in pairs]
        if events != sorted(events) or len(set(events)) != len(events):
            problems.append(("tags_not_ascending", f"profile events {events} not ascending"))
        if not msg["tags"]:
            problems.append(("empty_tag_list", "kind 18 written with no profile event"))
        msg["data_hex"] = data[off:].hex()
    elif kind in JUMBO_KINDS:
        if kind == 21:
            pairs, off = decode_tags(data, off, end)
            msg["tags"] = pairs
            events = [p[0] for p in pairs]
            if PROFILE_TAG_EVENT in events:
                problems.append(("jumbo_tag128", "a jumbo message carries the 128 tag pair"))
            if events != sorted(events) or len(set(events)) != len(events):
                problems.append(("tags_not_ascending", f"profile events {events} not ascending"))
            if not pairs:
                problems.append(("empty_tag_list", "kind 21 written with no profile event"))
        msg["compressed"] = data[off:]
        msg["compressed_len"] = end - off
    elif kind == 4:
        extra(1)
        if body >= 1:
            msg["flag"] = data[off]
            if data[off] > 1:
                problems.append(("bad_flag", f"delete flag {data[off]} is neither 0 nor 1"))
        else:
            msg["flag"] = None
    elif kind in (6, 7):
        extra(0)
    elif kind in (240, 241):
        extra(4)
        if body >= 4:
            msg["value"] = u32(data, off)
        else:
            msg["value"] = None
            problems.append(("bad_body_length", f"kind {kind} without its 4-byte clock value"))
    elif kind == 254:
        if body < 1:
            raise WireError("truncated_body", "suspend message without its byte")
        extra(1)
        msg["on"] = data[off] != 0
        if data[off] > 1:
            problems.append(("bad_flag", f"suspend value {data[off]} is neither 0 nor 1"))
    elif kind == 255:
        if body < 4:
            raise WireError("truncated_body", f"disconnect message body of {body} bytes lacks "
                            "the int32 reason")
        extra(4)
        msg["reason"] = i32(data, off)
    else:
        raise WireError("unknown_kind", f"message kind {kind} (object id {object_id})")
    return msg, ([] if lenient else problems)


def message_to_json(msg):
    """A decoded message without its internal bytes fields."""
    return {k: v for k, v in msg.items() if k != "compressed"}


# ---------------------------------------------------------------- packets

def encode_packet(payload, channel, last, seq, ack, seq_flag=True, ack_flag=True,
                  timestamp=None, reserved=0, length=None):
    """One packet.  length overrides the length field (for malformed packets)."""
    header = TIMESTAMP_HEADER_SIZE if timestamp is not None else HEADER_SIZE
    if length is None:
        length = header + len(payload)
    word0 = (length & 0xFFFF) | ((channel & 0x1F) << 16)
    if last:
        word0 |= BIT_LAST
    if seq_flag:
        word0 |= BIT_SEQ
    if ack_flag:
        word0 |= BIT_ACK
    if timestamp is not None:
        word0 |= BIT_TIMESTAMP
    word0 |= (reserved & 0x7F) << 25
    word1 = (seq & 0xFFFF) | ((ack & 0xFFFF) << 16)
    out = struct.pack("<II", word0, word1)
    if timestamp is not None:
        out += struct.pack("<I", timestamp & 0xFFFFFFFF)
    return out + bytes(payload)


def decode_packet_header(buf, off=0):
    """Header fields of the packet at off, or None when fewer than 8 bytes are there."""
    if len(buf) - off < HEADER_SIZE:
        return None
    word0, word1 = struct.unpack_from("<II", buf, off)
    has_ts = bool(word0 & BIT_TIMESTAMP)
    h = {
        "length": word0 & 0xFFFF,
        "channel": (word0 >> 16) & 0x1F,
        "last": bool(word0 & BIT_LAST),
        "seq_flag": bool(word0 & BIT_SEQ),
        "ack_flag": bool(word0 & BIT_ACK),
        "timestamp_flag": has_ts,
        "reserved": (word0 & RESERVED_MASK) >> 25,
        "seq": word1 & 0xFFFF,
        "ack": word1 >> 16,
        "header_size": TIMESTAMP_HEADER_SIZE if has_ts else HEADER_SIZE,
        "timestamp": None,
        "word0": word0,
    }
    if has_ts and len(buf) - off >= TIMESTAMP_HEADER_SIZE:
        h["timestamp"] = u32(buf, off + 8)
    return h


def fragment_sizes(message_len, timestamp=False, max_packet=MAX_PACKET_SIZE):
    """Payload sizes of the packets one message is cut into."""
    room = max_packet - (TIMESTAMP_HEADER_SIZE if timestamp else HEADER_SIZE)
    sizes = []
    left = message_len
    while left > 0:
        sizes.append(min(room, left))
        left -= sizes[-1]
    return sizes


def acknowledged_count(seqs, ack):
    """How many of the oldest-first sequence numbers an acknowledgement removes."""
    n = 0
    for s in seqs:
        if seq_delta(s, ack) > 0:
            break
        n += 1
    return n


class PacketSender:
    """Outgoing half of the packet layer: numbering, acknowledgement, resending."""

    def __init__(self):
        self.next_seq = 1
        self.unacked = collections.deque()  # [seq, bytearray packet], oldest first
        self.last_ack_seen = None

    def last_sent(self):
        return (self.next_seq - 1) & 0xFFFF

    def build(self, payload, channel, last, ack, timestamp=None):
        seq = self.next_seq
        self.next_seq = (self.next_seq + 1) & 0xFFFF
        pkt = bytearray(encode_packet(payload, channel, last, seq, ack, timestamp=timestamp))
        self.unacked.append([seq, pkt])
        return pkt

    @staticmethod
    def restamp(pkt, ack, timestamp=None):
        """Rewrites the acknowledgement (and timestamp) as a packet goes on a stream."""
        struct.pack_into("<H", pkt, 6, ack & 0xFFFF)
        if timestamp is not None and u32(pkt, 0) & BIT_TIMESTAMP:
            struct.pack_into("<I", pkt, 8, timestamp & 0xFFFFFFFF)
        return pkt

    def apply_ack(self, ack):
        """Drops acknowledged packets; returns (removed, problems)."""
        problems = []
        if seq_delta(ack, self.last_sent()) > 0:
            problems.append(("ack_unsent", f"acknowledgement {ack} is beyond the last packet "
                             f"sent, {self.last_sent()}"))
        elif self.last_ack_seen is not None and seq_delta(ack, self.last_ack_seen) < 0:
            problems.append(("ack_backwards", f"acknowledgement {ack} after "
                             f"{self.last_ack_seen}"))
        else:
            self.last_ack_seen = ack
        n = acknowledged_count((p[0] for p in self.unacked), ack)
        for _ in range(n):
            self.unacked.popleft()
        return n, problems

    def ack_only_packet(self, ack):
        """Header-only packet carrying an acknowledgement and nothing else.

        Its sequence field repeats the last number sent and bit 22 is clear, so
        the receiver's sequence test drops it after applying the acknowledgement,
        and even if accepted it would not advance the receiver's count.
        """
        return encode_packet(b"", 0, False, self.last_sent(), ack, seq_flag=False)


class PacketReceiver:
    """Incoming half of the packet layer: framing, sequence test, reassembly.

    feed() returns items in stream order:
      ("packet", info)   info: header fields, "payload", "accepted", "drop"
      ("ack", value)     an acknowledgement to apply to the sending side
      ("message", channel, bytes)
      ("error", code, reason, fatal)
    After a fatal error (reserved header bits, length below the header) the
    stream is dead: nothing more is parsed until reset_stream().
    """

    RECENT = 8192

    def __init__(self, strict=True):
        self.strict = strict
        self.last_seq = 0
        self.partials = [None] * CHANNELS
        self.buf = bytearray()
        self.dead = False
        self.recent = {}
        self.recent_order = collections.deque()

    def reset_stream(self):
        """A new stream: bytes of a half-received packet are discarded."""
        discarded = len(self.buf)
        self.buf = bytearray()
        self.dead = False
        return discarded

    def pending_partials(self):
        return {c: len(p) for c, p in enumerate(self.partials) if p is not None}

    def _remember(self, seq, word0, payload):
        if seq not in self.recent:
            self.recent_order.append(seq)
        self.recent[seq] = (word0, payload)
        while len(self.recent_order) > self.RECENT:
            self.recent.pop(self.recent_order.popleft(), None)

    def feed(self, data):
        items = []
        if self.dead:
            return items
        self.buf += data
        off = 0
        buf = self.buf
        while len(buf) - off >= HEADER_SIZE:
            h = decode_packet_header(buf, off)
            if h["reserved"]:
                items.append(("error", "reserved_bits",
                              f"packet header word 0x{h['word0']:08x} has bits 25-31 set", True))
                self.dead = True
                break
            if h["length"] < h["header_size"]:
                items.append(("error", "length_below_header",
                              f"packet length {h['length']} is below its {h['header_size']}-byte "
                              "header", True))
                self.dead = True
                break
            if len(buf) - off < h["length"]:
                break
            pkt_end = off + h["length"]
            payload = bytes(buf[off + h["header_size"]:pkt_end])
            off = pkt_end
            info = {k: h[k] for k in ("seq", "ack", "length", "channel", "last", "seq_flag",
                                      "ack_flag", "timestamp")}
            info["payload"] = len(payload)
            if self.strict:
                if h["length"] > MAX_PACKET_SIZE:
                    items.append(("error", "oversize_packet",
                                  f"packet {h['seq']} of {h['length']} bytes exceeds "
                                  f"{MAX_PACKET_SIZE}", False))
                if not h["seq_flag"]:
                    items.append(("error", "missing_seq_flag",
                                  f"packet {h['seq']} lacks bit 22", False))
                if not h["ack_flag"]:
                    items.append(("error", "missing_ack_flag",
                                  f"packet {h['seq']} lacks bit 23", False))
            if h["ack_flag"]:
                items.append(("ack", h["ack"]))
            expected = (self.last_seq + 1) & 0xFFFF
            if h["seq"] != expected:
                info["accepted"] = False
                if seq_delta(h["seq"], expected) < 0:
                    info["drop"] = "duplicate"
                    items.append(("packet", info))
                    seen = self.recent.get(h["seq"])
                    if self.strict and seen is not None and seen != (h["word0"], payload):
                        items.append(("error", "retransmit_mismatch",
                                      f"packet {h['seq']} sent again with other header or "
                                      "payload", False))
                else:
                    info["drop"] = "gap"
                    items.append(("packet", info))
                    items.append(("error", "sequence_gap",
                                  f"packet {h['seq']} arrived while {expected} was due", False))
                continue
            info["accepted"] = True
            items.append(("packet", info))
            if h["seq_flag"]:
                self.last_seq = h["seq"]
                self._remember(h["seq"], h["word0"], payload)
            if self.strict:
                if not payload:
                    items.append(("error", "empty_payload",
                                  f"packet {h['seq']} carries no message bytes", False))
                elif not h["last"] and h["length"] != MAX_PACKET_SIZE:
                    items.append(("error", "short_fragment",
                                  f"packet {h['seq']} of {h['length']} bytes is not the last of "
                                  f"its message but shorter than {MAX_PACKET_SIZE}", False))
            channel = h["channel"]
            if self.partials[channel] is None:
                self.partials[channel] = bytearray()
            self.partials[channel] += payload
            if h["last"]:
                items.append(("message", channel, bytes(self.partials[channel])))
                self.partials[channel] = None
        del buf[:off]
        return items


# ---------------------------------------------------------------- compression channels

def new_deflater():
    return zlib.compressobj(-1, zlib.DEFLATED, 15, 8, zlib.Z_DEFAULT_STRATEGY)


def record(message):
    """One record of a channel's uncompressed content."""
    return struct.pack("<I", len(message)) + bytes(message)


def cut_jumbo_bodies(output):
    """Cuts waiting compressed bytes into jumbo bodies; returns (bodies, remainder)."""
    if len(output) <= JUMBO_PIECE:
        return ([bytes(output)] if output else []), bytearray()
    bodies = []
    off = 0
    while len(output) - off >= JUMBO_PIECE:
        bodies.append(bytes(output[off:off + JUMBO_PIECE]))
        off += JUMBO_PIECE
    return bodies, bytearray(output[off:])


class ChannelInflater:
    """The receiving end of one channel's deflate stream."""

    def __init__(self, max_record=DEFAULT_MAX_RECORD):
        self.max_record = max_record
        self.z = None
        self.pending = bytearray()
        self.broken = None
        self.inflated_total = 0

    def push(self, compressed):
        """Inflates one jumbo body; returns the complete records (bytes)."""
        if self.broken:
            raise WireError("channel_broken", f"channel stream already failed: {self.broken}")
        if not compressed:
            raise WireError("jumbo_empty", "jumbo message without compressed bytes")
        if self.z is None:
            self.z = zlib.decompressobj(15)
        try:
            out = self.z.decompress(bytes(compressed))
        except zlib.error as e:
            self.broken = f"inflate failed: {e}"
            raise WireError("inflate_failed", self.broken) from None
        if self.z.eof:
            self.broken = "the deflate stream was finished"
            raise WireError("deflate_stream_ended", "the channel's deflate stream was finished "
                            "(final block); it must stay open")
        self.inflated_total += len(out)
        self.pending += out
        records = []
        off = 0
        while len(self.pending) - off >= 4:
            n = u32(self.pending, off)
            if n > self.max_record:
                self.broken = f"record length {n}"
                raise WireError("record_too_large", f"inflated record announces {n} bytes "
                                f"(limit {self.max_record})")
            if len(self.pending) - off - 4 < n:
                break
            records.append(bytes(self.pending[off + 4:off + 4 + n]))
            off += 4 + n
        del self.pending[:off]
        return records


# ---------------------------------------------------------------- send queues

class OutMessage:
    """A message waiting to be cut into packets."""

    __slots__ = ("priority", "data", "pos", "fragments", "info")

    def __init__(self, priority, data, fragments=None, info=None):
        self.priority = priority
        self.data = bytes(data)
        self.pos = 0
        self.fragments = list(fragments or [])
        self.info = info or {}

    def done(self):
        return self.pos >= len(self.data)


class PlainQueue:
    def __init__(self):
        self.items = collections.deque()

    def push(self, msg):
        self.items.append(msg)

    def front(self, events):
        return self.items[0] if self.items else None

    def pop(self):
        if self.items:
            self.items.popleft()

    def empty(self):
        return not self.items


class CompressQueue:
    """A compression channel: messages become records of one deflate stream,
    flushed (sync flush) when the queue is asked for its next message and
    handed out as jumbo messages of at most 1380 compressed bytes."""

    def __init__(self, channel, jumbo_tags=None):
        self.channel = channel
        self.z = new_deflater()
        self.flushed = True
        self.output = bytearray()
        self.jumbos = collections.deque()
        self.jumbo_tags = jumbo_tags

    def push(self, msg):
        self.output += self.z.compress(record(msg.data))
        self.flushed = False

    def push_raw(self, data):
        self.output += self.z.compress(bytes(data))
        self.flushed = False

    def front(self, events):
        if not self.jumbos:
            self.output += self.z.flush(zlib.Z_SYNC_FLUSH)
            self.flushed = True
            bodies, self.output = cut_jumbo_bodies(self.output)
            for body in bodies:
                m = {"kind": 5, "id": self.channel, "hex": body.hex()}
                if self.jumbo_tags is not None:
                    m["tags"] = self.jumbo_tags
                data = encode_message(m)
                self.jumbos.append(OutMessage(self.channel, data, info={"jumbo": len(body)}))
                events.append({"event": "jumbo_out", "channel": self.channel,
                               "compressed_len": len(body), "size": len(data)})
        return self.jumbos[0] if self.jumbos else None

    def pop(self):
        if self.jumbos:
            self.jumbos.popleft()

    def empty(self):
        return self.flushed and not self.jumbos and not self.output


class SendScheduler:
    """32 priority queues; the next packet always comes from the most urgent
    queue holding something, and a message stays at the front of its queue
    until its last byte has gone out."""

    def __init__(self, compression=True, jumbo_tags=None):
        self.compression = compression
        self.jumbo_tags = jumbo_tags
        self.queues = []
        for p in range(CHANNELS):
            if compression and 1 <= p < COMPRESSION_BOUND:
                self.queues.append(CompressQueue(p, jumbo_tags))
            else:
                self.queues.append(PlainQueue())
        self.current = -1

    def idle(self):
        return self.current == -1

    def _lower_current(self, p):
        if self.current == -1 or self.current > p:
            self.current = p

    def push(self, msg, plain=False):
        """Queues a message.  plain sends it as itself even on a compression channel."""
        if not 0 <= msg.priority < CHANNELS:
            raise WireError("bad_input", f"priority {msg.priority} outside 0..31")
        q = self.queues[msg.priority]
        if plain and isinstance(q, CompressQueue):
            q.jumbos.append(msg)
        else:
            q.push(msg)
        self._lower_current(msg.priority)

    def push_raw_deflate(self, channel, data):
        q = self.queues[channel]
        if not isinstance(q, CompressQueue):
            raise WireError("bad_input", f"channel {channel} is not a compression channel")
        q.push_raw(data)
        self._lower_current(channel)

    def _pop(self):
        q = self.queues[self.current]
        q.pop()
        if q.empty():
            self._advance_current()

    def _advance_current(self):
        nxt = -1
        for p in range(self.current + 1, CHANNELS):
            if not self.queues[p].empty():
                nxt = p
                break
        self.current = nxt

    def next_payload(self, events, timestamp=False):
        """(channel, last, payload, message) of the next packet, or None when idle."""
        while self.current != -1:
            msg = self.queues[self.current].front(events)
            if msg is None:
                self._advance_current()
                continue
            if msg.done():
                self._pop()
                continue
            header = TIMESTAMP_HEADER_SIZE if timestamp else HEADER_SIZE
            n = min(MAX_PACKET_SIZE - header, len(msg.data) - msg.pos)
            if msg.fragments:
                n = max(0, min(msg.fragments.pop(0), len(msg.data) - msg.pos, 0xFFFF - header))
            payload = msg.data[msg.pos:msg.pos + n]
            msg.pos += n
            return self.current, msg.done(), payload, msg
        return None


# ---------------------------------------------------------------- receiving messages

class MessageDecoder:
    """Parses complete messages from the engine, inflates jumbo messages and
    checks what the wire format requires of a sender.

    decode() returns items: ("message", json), ("jumbo", json),
    ("error", code, reason).
    """

    def __init__(self, compression=True, max_record=DEFAULT_MAX_RECORD, strict=True):
        self.compression = compression
        self.max_record = max_record
        self.strict = strict
        self.inflaters = {}

    def decode(self, channel, data, via="plain"):
        items = []
        try:
            msg, problems = decode_message(data, lenient=not self.strict)
        except WireError as e:
            items.append(("error", e.code, e.reason))
            return items
        msg["channel"] = channel
        msg["via"] = via
        for code, reason in problems:
            items.append(("error", code, reason))
        kind = msg["kind"]
        if self.strict:
            self._check(msg, items)
        if kind in JUMBO_KINDS:
            if via == "jumbo":
                items.append(("error", "nested_jumbo", "a jumbo message inside a deflate stream"))
                return items
            self._jumbo(msg, items)
            return items
        items.append(("message", message_to_json(msg)))
        return items

    def _check(self, msg, items):
        kind, channel, object_id = msg["kind"], msg["channel"], msg["id"]
        if kind in CONTROL_KINDS and (object_id != 0 or channel != 0):
            items.append(("error", "control_not_channel0",
                          f"control kind {kind} with object id {object_id} on channel {channel}"))
        if kind == 3:
            if not 0 <= msg["priority"] < CHANNELS:
                items.append(("error", "bad_priority",
                              f"create of object {object_id} with priority {msg['priority']}"))
            elif msg["priority"] != channel:
                items.append(("error", "create_priority_mismatch",
                              f"create of object {object_id} says priority {msg['priority']} "
                              f"but travels on channel {channel}"))
        compressed_channel = self.compression and 1 <= channel < COMPRESSION_BOUND
        if msg["via"] == "plain" and kind not in JUMBO_KINDS and compressed_channel:
            items.append(("error", "plain_on_compressed_channel",
                          f"kind {kind} for object {object_id} sent uncompressed on channel "
                          f"{channel}"))

    def _jumbo(self, msg, items):
        channel = msg["channel"]
        body = msg.pop("compressed")
        if not self.compression:
            items.append(("error", "jumbo_without_compression",
                          f"jumbo message on channel {channel} while compression is off"))
            return
        if not 1 <= msg["id"] < COMPRESSION_BOUND:
            items.append(("error", "jumbo_bad_channel",
                          f"jumbo message names channel {msg['id']}, outside 1..23"))
            return
        if msg["id"] != channel:
            items.append(("error", "jumbo_bad_channel",
                          f"jumbo message names channel {msg['id']} but travels on {channel}"))
        if len(body) > JUMBO_PIECE:
            items.append(("error", "jumbo_oversize",
                          f"jumbo body of {len(body)} bytes exceeds {JUMBO_PIECE}"))
        inflater = self.inflaters.setdefault(msg["id"], ChannelInflater(self.max_record))
        try:
            records = inflater.push(body)
        except WireError as e:
            items.append(("error", e.code, f"channel {msg['id']}: {e.reason}"))
            return
        msg["records"] = len(records)
        msg["pending_inflated"] = len(inflater.pending)
        items.append(("jumbo", message_to_json(msg)))
        if self.strict and len(body) < JUMBO_PIECE:
            # Only a body holding all compressed bytes after a flush is below 1380 bytes.
            if not body.endswith(SYNC_FLUSH_TAIL):
                items.append(("error", "jumbo_not_flushed",
                              f"channel {msg['id']}: jumbo body of {len(body)} bytes does not end "
                              "at a sync flush (00 00 ff ff)"))
            elif inflater.pending:
                items.append(("error", "partial_record_after_flush",
                              f"channel {msg['id']}: {len(inflater.pending)} inflated bytes of an "
                              "incomplete record after a sync flush"))
        for rec in records:
            items.extend(self.decode(msg["id"], rec, via="jumbo"))


# ---------------------------------------------------------------- device packages
#
# The packages of the "device" object, one numbering for both directions: a
# signed kind byte, then the kind's fields in order.  Field types: "i8"/"u8"
# one byte, "i32"/"u32" four, "i64" eight, "f64" a double, "bool" one byte
# (non-zero is true), "text" a tagged value (a string; another kind reads as
# text None and is reported as "<name>_value"), "download" a uint32 request
# id and 16 uuid bytes, "client_info" 19 tagged values, in CLIENT_INFO_FIELDS
# order.

CLIENT_INFO_FIELDS = [
    ("manufacturer", "str"), ("hardware_model", "str"), ("system_name", "str"),
    ("system_version", "str"), ("languages", "str"), ("total_disk_space", "i32"),
    ("screen_width", "i32"), ("screen_height", "i32"), ("network_type", "i32"),
    ("integer10", "i32"), ("client_type", "str"), ("device_id", "str"), ("integer13", "i32"),
    ("screen_scale", "dbl"), ("integer15", "i32"), ("client_id", "str"), ("local_time", "i32"),
    ("integer18", "i32"), ("application_version", "str"),
]
CLIENT_INFO_DEFAULTS = {"integer13": 19999}

_DOWNLOAD_STATE = [("download", "download"), ("text", "text"), ("state", "i32"),
                   ("reason", "i32")]
DEVICE_KINDS = {
    0: ("user_agent_mode", [("mode", "i8")]),
    1: ("user_agent_locale", [("locale", "text")]),
    4: ("clear_cookies", []),
    5: ("clear_font_cache", []),
    6: ("plugin_support_mode", [("mode", "i8")]),
    7: ("client_info", [("info", "client_info")]),
    8: ("user_agent_versions", [("version1", "text"), ("version2", "text"), ("version3", "text")]),
    9: ("auth_prompt", [("host", "text"), ("realm", "text"), ("frame", "i32")]),
    10: ("auth_answer", [("accepted", "bool"), ("user", "text"), ("password", "text"),
                         ("host", "text"), ("realm", "text")]),
    11: ("read_bookmarks", []),
    12: ("bookmarks_read", [("xml", "text")]),
    13: ("write_bookmarks", [("xml", "text")]),
    14: ("bookmarks_written", [("success", "bool")]),
    15: ("write_device_clipboard", [("data_type", "i32"), ("text", "text")]),
    16: ("write_server_clipboard", [("data_type", "i32"), ("text", "text")]),
    17: ("ping", []),
    18: ("ping_answer", []),
    19: ("web_notification", [("text", "text")]),
    20: ("restart_download", [("download", "download"), ("url", "text"), ("referrer", "text")]),
    21: ("cloud_storage_token", [("provider", "i32"), ("token", "text")]),
    22: ("download_state", _DOWNLOAD_STATE),
    23: ("download_prompt", [("download", "download"), ("url", "text"), ("referrer", "text"),
                             ("file_name", "text"), ("mime_type", "text"), ("cookie", "text"),
                             ("length", "i64")]),
    24: ("download_prompt_answer", [("download", "download"), ("response", "i32"),
                                    ("provider", "i32")]),
    25: ("server_log", [("tag", "text"), ("line", "text")]),
    26: ("request_d2c_token", [("provider", "i32")]),
    27: ("d2c_token_request_cancelled", [("provider", "i32")]),
    28: ("d2c_token", [("provider", "i32"), ("token", "text")]),
    29: ("d2c_token_validity", [("provider", "i32"), ("valid", "bool")]),
    30: ("download_progress", [("download", "download"), ("bytes", "i64")]),
    31: ("read_extension_list", []),
    32: ("extension_list", [("text", "text")]),
    33: ("auth_token", [("provider", "i32"), ("token", "text")]),
    34: ("auth_provider_token", [("provider", "i32"), ("token", "text")]),
    35: ("memory_limit_warning", [("value1", "u32"), ("value2", "u32"), ("value3", "u32")]),
    36: ("download_state_2", _DOWNLOAD_STATE),
    37: ("reset_sync", []),
    39: ("position", [("latitude", "f64"), ("longitude", "f64"), ("altitude", "f64"),
                      ("accuracy", "f64"), ("course", "f64"), ("speed", "f64"), ("time", "i32"),
                      ("source", "u8"), ("text", "text")]),
    40: ("web_message", [("text", "text")]),
    41: ("web_message_reply", [("text", "text")]),
    42: ("account_email", [("email", "text")]),
    51: ("console_message", [("level", "i32"), ("message", "text"), ("source", "text"),
                             ("line", "i32")]),
    52: ("show_server_page", [("index", "i32")]),
    53: ("request_oauth2_code", [("provider", "i8"), ("text", "text")]),
    54: ("oauth2_code", [("provider", "i8"), ("code", "text")]),
    55: ("server_bytes_read", [("bytes", "u32")]),
    56: ("clear_resource_cache", []),
}
DEVICE_KIND_NUMBERS = {name: kind for kind, (name, _) in DEVICE_KINDS.items()}
_DEVICE_SCALARS = {"i8": "<b", "u8": "<B", "i32": "<i", "u32": "<I", "i64": "<q", "f64": "<d",
                   "bool": "<B"}


def device_kind_number(kind):
    """A kind given as its number or its name."""
    if isinstance(kind, str):
        if kind not in DEVICE_KIND_NUMBERS:
            raise WireError("bad_input", f"unknown device package {kind!r}")
        return DEVICE_KIND_NUMBERS[kind]
    if not isinstance(kind, int) or not -128 <= kind <= 127:
        raise WireError("bad_input", f"device package kind {kind!r} is not a signed byte")
    return kind


def _client_info_value(name, kind, given):
    if isinstance(given, dict) and "t" in given:
        return encode_value(given)
    value = CLIENT_INFO_DEFAULTS.get(name, 0 if kind != "str" else "") if given is None else given
    if kind == "str":
        return encode_value({"t": "str", "v": str(value)})
    if kind == "dbl":
        return encode_value({"t": "dbl", "v": float(value)})
    return encode_value({"t": "i32", "v": int(value)})


def encode_device_package(kind, fields=None):
    """The bytes of a device package; absent fields are zero, false or empty
    (a text field may also be given as any tagged value, {"t": ...})."""
    kind = device_kind_number(kind)
    fields = fields or {}
    out = struct.pack("<b", kind)
    _, layout = DEVICE_KINDS.get(kind, (None, []))
    for name, ftype in layout:
        given = fields.get(name)
        if ftype == "text":
            if isinstance(given, dict) and "t" in given:
                out += encode_value(given)
            else:
                out += encode_value({"t": "str", "v": "" if given is None else str(given)})
        elif ftype == "download":
            given = given or {}
            uuid = _unhex(given.get("uuid", "00" * 16), "uuid")
            if len(uuid) != 16:
                raise WireError("bad_input", "a download uuid is 16 bytes")
            out += struct.pack("<I", given.get("request", 0) & 0xFFFFFFFF) + uuid
        elif ftype == "client_info":
            given = given or {}
            out += b"".join(_client_info_value(n, k, given.get(n)) for n, k in CLIENT_INFO_FIELDS)
        elif ftype == "bool":
            out += struct.pack("<B", 1 if given else 0)
        else:
            out += struct.pack(_DEVICE_SCALARS[ftype], given or 0)
    return out


def _simple(value):
    """A tagged value as plain JSON when it is a string or a number."""
    if value["t"] in ("str", "i32", "i64") or (value["t"] == "dbl" and not isinstance(value["v"], str)):
        return value["v"]
    return value


def decode_device_package(data):
    """{"kind", "name", "fields"} of a device package; "error" names a
    package cut short (the fields read so far stay), "trailing" counts bytes
    after the last field, and a kind the device does not list keeps its
    bytes in "hex"."""
    data = bytes(data)
    if not data:
        return {"kind": None, "name": None, "fields": {}, "error": "empty"}
    kind = struct.unpack_from("<b", data, 0)[0]
    doc = {"kind": kind, "name": None, "fields": {}}
    if kind not in DEVICE_KINDS:
        doc["hex"] = data[1:].hex()
        return doc
    name, layout = DEVICE_KINDS[kind]
    doc["name"] = name
    off, end = 1, len(data)
    try:
        for fname, ftype in layout:
            if ftype == "text":
                value, off = decode_value(data, off, end)
                if value["t"] == "str":
                    doc["fields"][fname] = value["v"]
                else:
                    doc["fields"][fname] = None
                    doc["fields"][fname + "_value"] = value
            elif ftype == "download":
                _need(data, off, 20, end, "download id")
                doc["fields"][fname] = {"request": u32(data, off),
                                        "uuid": data[off + 4:off + 20].hex()}
                off += 20
            elif ftype == "client_info":
                info = {}
                for iname, _ in CLIENT_INFO_FIELDS:
                    value, off = decode_value(data, off, end)
                    info[iname] = _simple(value)
                doc["fields"][fname] = info
            else:
                fmt = _DEVICE_SCALARS[ftype]
                size = struct.calcsize(fmt)
                _need(data, off, size, end, ftype)
                value = struct.unpack_from(fmt, data, off)[0]
                doc["fields"][fname] = bool(value) if ftype == "bool" else value
                off += size
    except WireError as e:
        doc["error"] = e.reason
        return doc
    if off < end:
        doc["trailing"] = end - off
    return doc


# ---------------------------------------------------------------- view and frame packages
#
# The packages of the "view" and "frame" objects, each with one numbering
# for both directions: a signed kind byte, then the kind's fields in order.
# Field types beyond the device's: "i16"/"u16" two bytes, "f32" a float,
# "uvalue" a tagged number read as unsigned 32 bits, "rect" [x, y, w, h],
# "point" [x, y] and "size" [w, h] each one tagged blob of int32s, "array" a
# tagged array (protocol_wire's JSON value form per element), "texts" a
# tagged array of strings, "history" a tagged array of strings taken two at
# a time ([[url, title], ...]), "popup" the select menu's tagged blob
# ({"item_height", "selected", "multiple", "items": [{"type", "action",
# "enabled", "checked", "label"}]}), "event" a tagged blob given as hex,
# "matrix" a transform's tagged blob (null: the identity; else 16 doubles
# row by row), "layer" a render-layer placement record ({"layer_id",
# "frame_id", "offset", "rect", "fixed", "paint_order"}; the mask holds the
# fields given).

VIEW_KINDS = {
    0: ("input_event", [("event", "event")]),
    1: ("show_caret", [("frame", "u32"), ("rect", "rect")]),
    2: ("hide_caret", [("frame", "u32")]),
    3: ("alert", [("message", "text")]),
    4: ("confirm", [("message", "text")]),
    5: ("prompt", [("message", "text"), ("default", "text")]),
    6: ("script_dialog_answer", [("ok", "bool"), ("text", "text")]),
    7: ("highlight", [("rect", "rect"), ("link", "text"), ("second", "text"), ("image", "text"),
                      ("image_id", "uvalue")]),
    8: ("new_navigation", [("url", "text"), ("can_go_forward", "bool"), ("can_go_back", "bool")]),
    9: ("soft_input", [("show", "bool"), ("rect", "rect?show")]),
    10: ("show_popup_menu", [("menu", "popup"), ("bounds", "rect")]),
    11: ("close_popup_menu", []),
    12: ("select_popup_items", [("indexes", "array")]),
    13: ("rendering_issue", [("a", "text"), ("b", "text"), ("c", "text"), ("d", "text")]),
    14: ("load_url", [("url", "text")]),
    15: ("selection", [("start", "point"), ("end", "point")]),
    16: ("command", [("command", "text"), ("argument", "text")]),
    17: ("progress", [("progress", "uvalue")]),
    18: ("find_in_page", [("text", "text"), ("forward", "bool"), ("next", "bool")]),
    19: ("stop_find", []),
    20: ("file_chooser", [("multiple", "bool"), ("types", "text")]),
    21: ("file_chooser_answer", [("ok", "bool"), ("paths", "texts?ok")]),
    22: ("viewport", [("initial_scale", "f32"), ("minimum_scale", "f32"), ("maximum_scale", "f32"),
                      ("width", "f32"), ("height", "f32"), ("value6", "f32"), ("user_scalable", "f32")]),
    23: ("loading_state", [("state", "u16")]),
    24: ("unknown_scheme", [("url", "text")]),
    25: ("extension", [("first", "text"), ("second", "text")]),
    26: ("file_upload_confirmed", []),
    27: ("action_message", [("message", "text"), ("position", "text")]),
    29: ("ask_save_login", [("value", "bool")]),
    30: ("save_login_answer", [("result", "i8")]),
    31: ("main_frame_id", [("frame", "u32")]),
    32: ("navigation_history", [("index", "i16"), ("items", "history")]),
    33: ("upload_started", []),
    34: ("cancel_upload_chooser", []),
    35: ("upload_done", []),
    36: ("print_page", []),
    37: ("before_unload", [("message", "text")]),
    38: ("url_blocked", [("url", "text"), ("page_url", "text")]),
    39: ("reload", []),
    40: ("back_or_forward", [("offset", "i8")]),
    41: ("go_to_index", [("index", "i8")]),
    42: ("validation_message", [("rect", "rect"), ("main", "text"), ("supplemental", "text")]),
    43: ("hide_validation_message", []),
    44: ("certificate_error", [("text", "text")]),
    45: ("ignore_certificate_error", []),
    46: ("enter_fullscreen", []),
    47: ("exit_fullscreen", []),
    48: ("upload_info", [("url", "text"), ("name", "text"), ("size", "i32")]),
    49: ("restore_history", [("index", "i16"), ("items", "history")]),
    50: ("repost_form", []),
    52: ("prevent_scroll", []),
    53: ("input_event_ack", [("event_id", "u32")]),
}

FRAME_KINDS = {
    0: ("flush_content", []),
    1: ("find_match_count", [("count", "u32")]),
    2: ("find_selection", [("number", "u32"), ("rect", "rect")]),
    3: ("save_form_data", [("items", "texts")]),
    4: ("download", [("url", "text")]),
    5: ("client_viewport", [("rect", "rect")]),
    6: ("both_viewports", [("server", "rect"), ("client_origin", "point")]),
    7: ("server_viewport_origin", [("origin", "point")]),
    11: ("render_layer", [("layer", "layer")]),
    12: ("content_size", [("size", "size")]),
    13: ("refill_autocomplete", []),
    14: ("server_viewport", [("rect", "rect")]),
    15: ("frame_rect", [("rect", "rect")]),
    16: ("transform", [("matrix", "matrix")]),
    17: ("parent", [("parent", "u32")]),
    18: ("script_request", [("request", "i64"), ("script", "text")]),
    19: ("script_answer", [("request", "i64"), ("result", "text")]),
}

_OBJECT_SCALARS = dict(_DEVICE_SCALARS, i16="<h", u16="<H", f32="<f")
_LAYER_FIELDS = [(0x01, "layer_id", "<I"), (0x02, "frame_id", "<I"), (0x04, "offset", "size"),
                 (0x08, "rect", "rect"), (0x10, "fixed", "<B"), (0x20, "paint_order", "<h")]


def _blob(payload):
    return encode_value({"t": "blob", "hex": payload.hex()})


def _int_blob(values):
    return _blob(struct.pack("<%di" % len(values), *[int(v) for v in values]))


def encode_popup(menu):
    """The select menu's blob payload."""
    items = menu.get("items", [])
    out = struct.pack("<iiBH", menu.get("item_height", 0), menu.get("selected", 0),
                      1 if menu.get("multiple") else 0, len(items))
    for item in items:
        label = item.get("label", "").encode()
        out += struct.pack("<BIBBH", item.get("type", 0), item.get("action", 0),
                           1 if item.get("enabled") else 0, 1 if item.get("checked") else 0, len(label))
        out += label
    return out


def decode_popup(payload):
    """The select menu of a blob payload; None unless it is whole."""
    if len(payload) < 11:
        return None
    height, selected, multiple, count = struct.unpack_from("<iiBH", payload, 0)
    off, items = 11, []
    for _ in range(count):
        if off + 9 > len(payload):
            return None
        kind, action, enabled, checked, length = struct.unpack_from("<BIBBH", payload, off)
        off += 9
        if off + length > len(payload):
            return None
        items.append({"type": kind, "action": action, "enabled": bool(enabled), "checked": bool(checked),
                      "label": payload[off:off + length].decode("utf-8", "replace")})
        off += length
    return {"item_height": height, "selected": selected, "multiple": bool(multiple), "items": items}


def _kinds_of(obj):
    if obj not in ("view", "frame"):
        raise WireError("bad_input", f"no packages known for {obj!r}")
    return VIEW_KINDS if obj == "view" else FRAME_KINDS


def object_kind_number(obj, kind):
    kinds = _kinds_of(obj)
    if isinstance(kind, str):
        for number, (name, _) in kinds.items():
            if name == kind:
                return number
        raise WireError("bad_input", f"unknown {obj} package {kind!r}")
    if not isinstance(kind, int) or not -128 <= kind <= 127:
        raise WireError("bad_input", f"{obj} package kind {kind!r} is not a signed byte")
    return kind


def encode_object_package(obj, kind, fields=None):
    """The bytes of a view or frame package; absent fields are zero, false
    or empty (a field given as {"t": ...} is written as that tagged value)."""
    kind = object_kind_number(obj, kind)
    fields = fields or {}
    out = struct.pack("<b", kind)
    _, layout = _kinds_of(obj).get(kind, (None, []))
    for name, ftype in layout:
        ftype, _, condition = ftype.partition("?")
        if condition and not fields.get(condition):
            continue
        given = fields.get(name)
        if isinstance(given, dict) and "t" in given:
            out += encode_value(given)
        elif ftype == "text":
            out += encode_value({"t": "str", "v": "" if given is None else str(given)})
        elif ftype == "uvalue":
            out += encode_value({"t": "i32", "v": struct.unpack("<i", struct.pack("<I", (given or 0) & 0xFFFFFFFF))[0]})
        elif ftype == "rect":
            out += _int_blob(given or [0, 0, 0, 0])
        elif ftype in ("point", "size"):
            out += _int_blob(given or [0, 0])
        elif ftype == "array":
            out += encode_value({"t": "arr", "v": given or []})
        elif ftype == "texts":
            out += encode_value({"t": "arr", "v": [{"t": "str", "v": str(t)} for t in (given or [])]})
        elif ftype == "history":
            flat = [{"t": "str", "v": str(t)} for pair in (given or []) for t in pair]
            out += encode_value({"t": "arr", "v": flat})
        elif ftype == "popup":
            out += _blob(encode_popup(given or {}))
        elif ftype == "event":
            out += encode_value({"t": "blob", "hex": given or ""})
        elif ftype == "matrix":
            out += _blob(b"\x00" if given is None else b"\x01\x00\x00\x00" + struct.pack("<16d", *given))
        elif ftype == "layer":
            given = given or {}
            mask = 0
            body = b""
            for bit, lname, lform in _LAYER_FIELDS:
                if lname not in given:
                    continue
                mask |= bit
                if lform == "rect":
                    body += _int_blob(given[lname])
                elif lform == "size":
                    body += _int_blob(given[lname])
                else:
                    body += struct.pack(lform, int(given[lname]))
            out += struct.pack("<B", mask) + body
        elif ftype == "bool":
            out += struct.pack("<B", 1 if given else 0)
        else:
            out += struct.pack(_OBJECT_SCALARS[ftype], given or 0)
    return out


def _read_ints(value, count):
    if value["t"] != "blob":
        return None
    payload = bytes.fromhex(value["hex"])
    if len(payload) != 4 * count:
        return None
    return list(struct.unpack("<%di" % count, payload))


INPUT_EVENT_NAMES = {4: "mouse_down", 5: "mouse_move", 6: "mouse_up", 8: "scroll", 9: "tap_preview",
                     10: "text_input", 11: "focus_next", 12: "focus_previous", 13: "click",
                     16: "long_press_action", 17: "touch_start", 18: "touch_move", 19: "touch_end"}
INPUT_TEXT_TYPES = (1, 2, 3, 10, 14, 15)
INPUT_POSITION_TYPES = (4, 5, 6, 7, 8, 9, 13, 16)


def decode_input_event(data):
    """A view input_event's packed event: form byte (0xF2, also 0xF1), id
    (u32), type (u8), modifiers (u32), time (f64), then by type the text
    (u32 value, UTF-8 bytes), the position (x, y, screen x, screen y as
    i32; a scroll adds two f32 deltas and a flag byte) or the touches (a
    count byte, then per touch its state byte and id, screen x, screen y,
    x, y as i32). All little-endian. {"error": ...} when it does not hold."""
    try:
        form, event_id, kind, modifiers, time = struct.unpack_from("<BIBId", data, 0)
        if form not in (0xF1, 0xF2):
            return {"error": "form 0x%02x" % form}
        doc = {"event_id": event_id, "type": kind, "type_name": INPUT_EVENT_NAMES.get(kind, "other"),
               "modifiers": modifiers}
        off = 18
        if kind in INPUT_TEXT_TYPES:
            doc["value"] = struct.unpack_from("<I", data, off)[0]
            doc["text"] = data[off + 4:].decode("utf-8", "replace")
        elif kind in INPUT_POSITION_TYPES:
            doc["x"], doc["y"], doc["screen_x"], doc["screen_y"] = struct.unpack_from("<4i", data, off)
            if kind == 8:
                dx, dy, flag = struct.unpack_from("<ffB", data, off + 16)
                doc.update({"delta_x": dx, "delta_y": dy, "flag": bool(flag)})
        elif 17 <= kind <= 20:
            count = data[off]
            touches = []
            for i in range(count):
                state, tid, sx, sy, x, y = struct.unpack_from("<B5i", data, off + 1 + 21 * i)
                touches.append({"state": state, "id": tid, "screen_x": sx, "screen_y": sy, "x": x, "y": y})
            doc["touches"] = touches
        return doc
    except (struct.error, IndexError):
        return {"error": "short event (%d bytes)" % len(data)}


def decode_object_package(obj, data):
    """{"kind", "name", "fields"} of a view or frame package; "error" names a
    package cut short (the fields read so far stay), "trailing" counts bytes
    after the last field, and an unlisted kind keeps its bytes in "hex"."""
    data = bytes(data)
    if not data:
        return {"kind": None, "name": None, "fields": {}, "error": "empty"}
    kinds = _kinds_of(obj)
    kind = struct.unpack_from("<b", data, 0)[0]
    doc = {"kind": kind, "name": None, "fields": {}}
    if kind not in kinds:
        doc["hex"] = data[1:].hex()
        return doc
    name, layout = kinds[kind]
    doc["name"] = name
    off, end = 1, len(data)
    fields = doc["fields"]
    try:
        for fname, ftype in layout:
            ftype, _, condition = ftype.partition("?")
            if condition and not fields.get(condition):
                continue
            if ftype in _OBJECT_SCALARS:
                fmt = _OBJECT_SCALARS[ftype]
                size = struct.calcsize(fmt)
                _need(data, off, size, end, ftype)
                value = struct.unpack_from(fmt, data, off)[0]
                fields[fname] = bool(value) if ftype == "bool" else value
                off += size
                continue
            if ftype == "layer":
                _need(data, off, 1, end, "layer mask")
                mask = data[off]
                off += 1
                layer = {}
                for bit, lname, lform in _LAYER_FIELDS:
                    if not mask & bit:
                        continue
                    if lform in ("rect", "size"):
                        value, off = decode_value(data, off, end)
                        layer[lname] = _read_ints(value, 4 if lform == "rect" else 2)
                    else:
                        size = struct.calcsize(lform)
                        _need(data, off, size, end, lname)
                        layer[lname] = struct.unpack_from(lform, data, off)[0]
                        off += size
                fields[fname] = layer
                continue
            value, off = decode_value(data, off, end)
            if ftype == "text":
                fields[fname] = value["v"] if value["t"] == "str" else ""
            elif ftype == "uvalue":
                fields[fname] = (value["v"] & 0xFFFFFFFF) if value["t"] in ("i32", "i64") else 0
            elif ftype == "rect":
                fields[fname] = _read_ints(value, 4)
            elif ftype in ("point", "size"):
                fields[fname] = _read_ints(value, 2)
            elif ftype == "array":
                fields[fname] = value["v"] if value["t"] == "arr" else []
            elif ftype == "texts":
                fields[fname] = ([e["v"] if e["t"] == "str" else "" for e in value["v"]]
                                 if value["t"] == "arr" else [])
            elif ftype == "history":
                flat = ([e["v"] if e["t"] == "str" else "" for e in value["v"]]
                        if value["t"] == "arr" else [])
                fields[fname] = [[flat[i], flat[i + 1]] for i in range(0, len(flat) - 1, 2)]
            elif ftype == "popup":
                fields[fname] = decode_popup(bytes.fromhex(value["hex"])) if value["t"] == "blob" else None
            elif ftype == "event":
                fields[fname] = value.get("hex") if value["t"] == "blob" else None
            elif ftype == "matrix":
                payload = bytes.fromhex(value["hex"]) if value["t"] == "blob" else b""
                fields[fname] = list(struct.unpack_from("<16d", payload, 4)) if len(payload) == 132 else None
    except WireError as e:
        doc["error"] = e.reason
        return doc
    if off < end:
        doc["trailing"] = end - off
    return doc


# ---------------------------------------------------------------- oracle helpers

def decode_stream(data, compression=True, strict=True):
    """Everything in a byte stream of packets, as one JSON-able document."""
    receiver = PacketReceiver(strict=strict)
    decoder = MessageDecoder(compression=compression, strict=strict)
    doc = {"packets": [], "messages": [], "jumbos": [], "acks": [], "errors": []}
    for item in receiver.feed(data):
        if item[0] == "packet":
            doc["packets"].append(item[1])
        elif item[0] == "ack":
            doc["acks"].append(item[1])
        elif item[0] == "error":
            doc["errors"].append({"code": item[1], "reason": item[2]})
        elif item[0] == "message":
            for sub in decoder.decode(item[1], item[2]):
                if sub[0] == "message":
                    doc["messages"].append(sub[1])
                elif sub[0] == "jumbo":
                    doc["jumbos"].append(sub[1])
                else:
                    doc["errors"].append({"code": sub[1], "reason": sub[2]})
    doc["unparsed_bytes"] = len(receiver.buf)
    doc["partial_messages"] = receiver.pending_partials()
    return doc


def encode_stream(spec):
    """Packet stream for {"messages":[...], "compression", "first_seq", "ack", "timestamp"}."""
    scheduler = SendScheduler(compression=spec.get("compression", True),
                              jumbo_tags=spec.get("jumbo_tags"))
    sender = PacketSender()
    sender.next_seq = spec.get("first_seq", 1) & 0xFFFF
    ack = spec.get("ack", 0)
    ts = spec.get("timestamp")
    for m in spec.get("messages", []):
        scheduler.push(OutMessage(m.get("priority", 0), encode_message(m), m.get("fragments")),
                       plain=m.get("plain", False))
    out = bytearray()
    events = []
    while True:
        nxt = scheduler.next_payload(events, timestamp=ts is not None)
        if nxt is None:
            break
        channel, last, payload, _ = nxt
        out += sender.build(payload, channel, last, ack, timestamp=ts)
    return bytes(out)


def _arg_text(arg):
    return sys.stdin.read() if arg == "-" else arg


def _arg_hex(arg):
    return _unhex("".join(_arg_text(arg).split()))


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, rest = argv[0], argv[1:]
    flags = {a for a in rest if a.startswith("--")}
    args = [a for a in rest if not a.startswith("--")]
    try:
        if cmd == "decode":
            doc = decode_stream(_arg_hex(args[0]), compression="--no-compression" not in flags,
                                strict="--lenient" not in flags)
        elif cmd == "encode":
            doc = {"hex": encode_stream(json.loads(_arg_text(args[0]))).hex()}
        elif cmd == "decode-message":
            msg, problems = decode_message(_arg_hex(args[0]), lenient="--lenient" in flags)
            if "compressed" in msg:
                msg["compressed_hex"] = msg["compressed"].hex()
            doc = {"message": message_to_json(msg),
                   "problems": [{"code": c, "reason": r} for c, r in problems]}
        elif cmd == "encode-message":
            doc = {"hex": encode_message(json.loads(_arg_text(args[0]))).hex()}
        elif cmd == "decode-value":
            data = _arg_hex(args[0])
            value, end = decode_value(data)
            doc = {"value": value, "consumed": end, "trailing": len(data) - end}
        elif cmd == "encode-value":
            doc = {"hex": encode_value(json.loads(_arg_text(args[0]))).hex()}
        elif cmd == "encode-device":
            spec = json.loads(_arg_text(args[0]))
            doc = {"hex": encode_device_package(spec["kind"], spec.get("fields")).hex()}
        elif cmd == "decode-device":
            doc = decode_device_package(_arg_hex(args[0]))
        elif cmd == "encode-object":
            spec = json.loads(_arg_text(args[0]))
            doc = {"hex": encode_object_package(spec["object"], spec["kind"], spec.get("fields")).hex()}
        elif cmd == "decode-object":
            doc = decode_object_package(args[0], _arg_hex(args[1]))
        elif cmd == "inflate":
            inflater = ChannelInflater()
            records = []
            for a in args:
                records += inflater.push(_arg_hex(a))
            doc = {"records": [r.hex() for r in records], "pending": len(inflater.pending)}
        else:
            print(f"unknown command {cmd}", file=sys.stderr)
            return 2
    except WireError as e:
        doc = {"error": {"code": e.code, "reason": e.reason}}
        print(json.dumps(doc))
        return 1
    except (IndexError, ValueError) as e:
        print(json.dumps({"error": {"code": "bad_input", "reason": str(e)}}))
        return 2
    print(json.dumps(doc))
    return 0


if __name__ == "__main__":
    sys.exit(main())


# ---------------------------------------------------------------- store packages
#
# Packages of the cookie store, the saved-login store, DOM storage, the upload
# stream and the request channel, by the object's type name. Each kind is a
# list of (field, type) read in order; "cookie", "cookies", "form", "forms"
# and "records" are the stores' record forms; "rest" is every byte left
# (hex). Passwords are reported only by length and SHA-256.

COOKIE_FIELDS = [("name", "text"), ("value", "text"), ("domain", "text"), ("path", "text"),
                 ("text5", "text"), ("text6", "text"), ("time1", "i64"), ("time2", "i64"),
                 ("expiry", "i64"), ("persistent", "flag"), ("flag2", "flag"), ("flag3", "flag")]
FORM_FIELDS = [("key", "text"), ("text2", "text"), ("text3", "text"), ("text4", "text"),
               ("text5", "text"), ("text6", "text"), ("text7", "text"), ("password", "secret"),
               ("number", "i64"), ("flag1", "flag"), ("flag2", "flag")]
COOKIES_SIGNATURE = b"cookiesV3\x00"
FORMS_SIGNATURE = b"passwordformV1\x00"

STORE_KINDS = {
    "cookie_store": {0: ("add_cookie", [("cookie", "cookie")]),
                     1: ("delete_cookie", [("cookie", "cookie")]),
                     2: ("update_cookie", [("cookie", "cookie")]),
                     3: ("load_cookies", [("cookies", "cookies")])},
    "password_store": {0: ("add_form", [("form", "form")]),
                       1: ("get_form", [("key", "text")]),
                       2: ("form_result", [("form", "form")]),
                       3: ("load_forms", [("forms", "forms")]),
                       4: ("clear", [])},
    "dom_storage": {0: ("request_all_values", []),
                    1: ("all_values", [("records", "records")]),
                    2: ("commit_changes", [("clear", "flag"), ("records", "records")]),
                    3: ("remove_file", [])},
    "file_stream": {0: ("mime_type", [("mime_type", "text")]),
                    1: ("file_size", [("size", "u32")]),
                    2: ("start", [("name", "text")]),
                    3: ("stop", []),
                    4: ("data", [("data", "rest")]),
                    5: ("abort", []),
                    6: ("accepted", []),
                    7: ("rejected", [("reason", "u32"), ("message", "text")]),
                    8: ("acknowledged", [("bytes", "u32")])},
    "RepProxy": {0: ("begin_request", [("request", "i64"), ("protocol", "text"), ("host", "text"),
                                       ("port", "i32")]),
                 1: ("request_data", [("request", "i64"), ("data", "rest")]),
                 2: ("end_request", [("request", "i64"), ("code", "i32")]),
                 3: ("begin_response", [("request", "i64")]),
                 4: ("response_data", [("request", "i64"), ("data", "rest")]),
                 5: ("end_response", [("request", "i64"), ("code", "i32")])},
}

_STORE_SCALARS = {"i64": "<q", "i32": "<i", "u32": "<I"}


def store_kind_number(type_name, kind):
    if isinstance(kind, int):
        return kind
    for number, (name, _) in STORE_KINDS.get(type_name, {}).items():
        if name == kind:
            return number
    raise WireError("bad_input", f"unknown {type_name} package kind {kind!r}")


def _text(value):
    return encode_value({"t": "str", "v": "" if value is None else str(value)})


def _encode_store_field(ftype, given):
    if ftype in ("text", "secret"):
        if isinstance(given, dict) and "t" in given:
            return encode_value(given)
        return _text(given)
    if ftype == "flag":
        if isinstance(given, int) and not isinstance(given, bool):
            return struct.pack("<B", given & 0xFF)
        return struct.pack("<B", 1 if given else 0)
    if ftype in _STORE_SCALARS:
        return struct.pack(_STORE_SCALARS[ftype], given or 0)
    if ftype == "rest":
        return _unhex(given or "", "data")
    if ftype == "cookie":
        given = given or {}
        return b"".join(_encode_store_field(t, given.get(n)) for n, t in COOKIE_FIELDS)
    if ftype == "form":
        given = given or {}
        return b"".join(_encode_store_field(t, given.get(n)) for n, t in FORM_FIELDS)
    if ftype in ("cookies", "forms"):
        items = given or []
        signature, item = (COOKIES_SIGNATURE, "cookie") if ftype == "cookies" else (FORMS_SIGNATURE, "form")
        return signature + struct.pack("<i", len(items)) + b"".join(
            _encode_store_field(item, i) for i in items)
    if ftype == "records":
        # {key: value, or null for a removal}
        items = sorted((given or {}).items(), key=lambda kv: kv[0].encode("utf-8"))
        out = struct.pack("<i", len(items))
        for key, value in items:
            out += _text(key) + (b"\x01" if value is None else b"\x00" + _text(value))
        return out
    raise WireError("bad_input", f"unknown field type {ftype!r}")


def encode_store_package(type_name, kind, fields=None):
    """The bytes of a store package; absent fields are zero, false or empty."""
    number = store_kind_number(type_name, kind)
    fields = fields or {}
    _, layout = STORE_KINDS.get(type_name, {}).get(number, (None, []))
    return struct.pack("<B", number & 0xFF) + b"".join(
        _encode_store_field(t, fields.get(n)) for n, t in layout)


def _decode_store_field(ftype, data, off, end):
    if ftype in ("text", "secret"):
        value, off = decode_value(data, off, end)
        text = value["v"] if value["t"] == "str" else None
        if ftype == "secret":
            raw = (text or "").encode("utf-8")
            return {"length": len(raw), "sha256": hashlib.sha256(raw).hexdigest()}, off
        return text, off
    if ftype == "flag":
        _need(data, off, 1, end, "flag")
        return data[off] == 1, off + 1
    if ftype in _STORE_SCALARS:
        size = struct.calcsize(_STORE_SCALARS[ftype])
        _need(data, off, size, end, ftype)
        return struct.unpack_from(_STORE_SCALARS[ftype], data, off)[0], off + size
    if ftype == "rest":
        return data[off:end].hex(), end
    if ftype in ("cookie", "form"):
        record = {}
        for name, t in (COOKIE_FIELDS if ftype == "cookie" else FORM_FIELDS):
            record[name], off = _decode_store_field(t, data, off, end)
        return record, off
    if ftype in ("cookies", "forms"):
        signature, item = (COOKIES_SIGNATURE, "cookie") if ftype == "cookies" else (FORMS_SIGNATURE, "form")
        _need(data, off, len(signature) + 4, end, "list head")
        if data[off:off + len(signature)] != signature:
            raise WireError("bad_value", f"list signature {data[off:off + len(signature)].hex()}")
        count = i32(data, off + len(signature))
        off += len(signature) + 4
        items = []
        for _ in range(max(count, 0)):
            record, off = _decode_store_field(item, data, off, end)
            items.append(record)
        return items, off
    if ftype == "records":
        _need(data, off, 4, end, "count")
        count = i32(data, off)
        off += 4
        records = {}
        for _ in range(max(count, 0)):
            key, off = _decode_store_field("text", data, off, end)
            removed, off = _decode_store_field("flag", data, off, end)
            value = None
            if not removed:
                value, off = _decode_store_field("text", data, off, end)
            records[key] = value
        return records, off
    raise WireError("bad_input", f"unknown field type {ftype!r}")


def decode_store_package(type_name, data):
    """{"kind", "name", "fields"} of a store package of the type; "error"
    names a package cut short, "trailing" counts bytes after the last
    field."""
    data = bytes(data)
    if not data:
        return {"kind": None, "name": None, "fields": {}, "error": "empty"}
    kind = data[0]
    doc = {"kind": kind, "name": None, "fields": {}}
    kinds = STORE_KINDS.get(type_name, {})
    if kind not in kinds:
        doc["hex"] = data[1:].hex()
        return doc
    name, layout = kinds[kind]
    doc["name"] = name
    off, end = 1, len(data)
    try:
        for fname, ftype in layout:
            doc["fields"][fname], off = _decode_store_field(ftype, data, off, end)
    except WireError as e:
        doc["error"] = e.reason
        return doc
    if off < end:
        doc["trailing"] = end - off
    return doc
