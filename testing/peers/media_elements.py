"""The media player (type 1015) and external object (type 1012) elements as a
rendering server makes them: creation commands and packages for
render_peer.py, and the reading of the media player packages the engine
sends back. Written from the wire form: one kind byte, then the fields;
flags one byte, floats 4-byte IEEE and ids uint32, all little-endian;
strings and rectangles as tagged values.
"""

import struct

import render_commands as rc

MEDIA_PLAYER_TYPE = 1015
EXTERNAL_OBJECT_TYPE = 1012

# Media player package kinds (both directions).
PARENT_FRAME, SOURCE, LOAD_STATE, PLAY_STATE, CURRENT_TIME, FRAME_RECT = 0, 1, 2, 3, 4, 5
ENTER_FULLSCREEN, EXIT_FULLSCREEN, LAYER_INFO, RATE, STALL = 8, 9, 11, 12, 13
MEDIA_NAMES = {PARENT_FRAME: "parent_frame", SOURCE: "source", LOAD_STATE: "load_state",
               PLAY_STATE: "play_state", CURRENT_TIME: "current_time", FRAME_RECT: "frame_rect",
               ENTER_FULLSCREEN: "enter_fullscreen", EXIT_FULLSCREEN: "exit_fullscreen", RATE: "rate",
               STALL: "stall"}

# Media player attribute keys.
VIDEO_SIZE, DURATION, LOAD_TIME, CONTROLS, MUTED, VOLUME, Z_INDEX, VISIBLE = 0, 1, 2, 3, 4, 5, 7, 8

# External object package kinds (server to device) and attribute keys.
FILE_DATA, FILE_COMPLETE, FILE_NAME = 0, 1, 2
EXTERNAL_PARENT_FRAME, EXTERNAL_FRAME_RECT, EXTERNAL_FOCUSED, EXTERNAL_VISIBLE = 2, 3, 4, 5


def _i32(value):
    """An id above 2^31 as the peer's int32 value with the same bits."""
    return {"t": "i32", "v": value - (1 << 32) if value >= (1 << 31) else value}


def _blob(data):
    return {"t": "blob", "hex": data.hex()}


def _package(oid, body):
    return {"cmd": "package", "id": oid, "hex": body.hex()}


# The media player.

def media_player_create(oid, controls=True, muted=False, volume=1.0, z_index=0, visible=True, priority=20):
    return {"cmd": "create", "id": oid, "priority": priority, "type": MEDIA_PLAYER_TYPE,
            "attributes": {str(CONTROLS): int(controls), str(MUTED): int(muted), str(VOLUME): float(volume),
                           str(Z_INDEX): z_index, str(VISIBLE): int(visible)}}


def media_parent_frame(frame_id):
    return bytes([PARENT_FRAME]) + struct.pack("<I", frame_id)


def media_source(source, headers="", cookie=""):
    return bytes([SOURCE]) + rc.t_string(source) + rc.t_string(headers) + rc.t_string(cookie)


def media_flag(kind, value):
    return bytes([kind]) + rc.boolean(value)


def media_float(kind, value):
    return bytes([kind]) + rc.f32(value)


def media_frame_rect(rect):
    return bytes([FRAME_RECT]) + rc.int_rect(tuple(rect))


def media_player_commands(oid, frame_id, rect, source, headers, cookie):
    """A player in a frame with its rectangle and source, paused at 0."""
    return [media_player_create(oid),
            _package(oid, media_parent_frame(frame_id)),
            _package(oid, media_frame_rect(rect)),
            _package(oid, media_source(source, headers, cookie))]


def media_player_step(oid, name, value=None):
    """The server playing, pausing, seeking or changing the rate."""
    if name == "play":
        return _package(oid, media_flag(PLAY_STATE, True))
    if name == "pause":
        return _package(oid, media_flag(PLAY_STATE, False))
    if name == "seek":
        return _package(oid, media_float(CURRENT_TIME, value))
    if name == "rate":
        return _package(oid, media_float(RATE, value))
    raise ValueError("no such step: %s" % name)


def decode_media_player_package(data):
    """A media player package the engine sends: kind byte, then its fields."""
    if not data:
        return {"kind": -1, "name": "empty", "fields": {}, "error": "an empty package"}
    kind = data[0]
    out = {"kind": kind, "name": MEDIA_NAMES.get(kind, "unknown"), "fields": {}}
    body = data[1:]
    try:
        if kind == PARENT_FRAME:
            out["fields"] = {"frame": struct.unpack("<I", body)[0]}
        elif kind in (LOAD_STATE, PLAY_STATE, STALL):
            if len(body) != 1:
                raise ValueError("one flag byte")
            out["fields"] = {"value": body != b"\x00"}
        elif kind in (CURRENT_TIME, RATE):
            out["fields"] = {"value": struct.unpack("<f", body)[0]}
        elif kind == FRAME_RECT:
            if body[:2] != b"\x0e\x10" or len(body) != 18:
                raise ValueError("not a blob of four int32s")
            out["fields"] = {"rect": list(struct.unpack_from("<4i", body, 2))}
        elif kind == SOURCE:
            texts, at = [], 0
            for _ in range(3):
                texts.append(_read_string(body, at))
                at = texts[-1][1]
            if at != len(body):
                raise ValueError("bytes after the cookie")
            # The headers and cookie are for the player's request only: the
            # peer reports their sizes, never their text.
            out["fields"] = {"source": texts[0][0], "headers_bytes": len(texts[1][0].encode("utf-8")),
                             "cookie_bytes": len(texts[2][0].encode("utf-8"))}
        elif kind in (ENTER_FULLSCREEN, EXIT_FULLSCREEN):
            if body:
                raise ValueError("no fields")
        else:
            out["error"] = "a kind the engine never sends"
    except (struct.error, ValueError, UnicodeDecodeError) as e:
        out["error"] = str(e)
    return out


def _read_string(data, at):
    tag = data[at]
    if tag == 11:
        n, start = data[at + 1], at + 2
    elif tag == 1:
        n, start = struct.unpack_from("<I", data, at + 1)[0], at + 5
    else:
        raise ValueError("not a string")
    if start + n > len(data):
        raise ValueError("a string cut short")
    return data[start:start + n].decode("utf-8"), start + n


# The external object.

def external_object_create(oid, frame_id, rect, visible=True, focused=False, priority=20):
    return {"cmd": "create", "id": oid, "priority": priority, "type": EXTERNAL_OBJECT_TYPE,
            "attributes": {str(EXTERNAL_PARENT_FRAME): _i32(frame_id),
                           str(EXTERNAL_FRAME_RECT): _blob(rc.int_rect(tuple(rect))[2:]),
                           str(EXTERNAL_FOCUSED): int(focused), str(EXTERNAL_VISIBLE): int(visible)}}


def file_name(name):
    return bytes([FILE_NAME]) + rc.t_string(name)


def file_chunk(data):
    return bytes([FILE_DATA]) + bytes(data)


def file_complete():
    return bytes([FILE_COMPLETE])


def external_object_commands(oid, frame_id, rect, name, chunks):
    """The element, its file's name, the chunks in order and the end."""
    return ([external_object_create(oid, frame_id, rect), _package(oid, file_name(name))] +
            [_package(oid, file_chunk(c)) for c in chunks] + [_package(oid, file_complete())])
