#!/usr/bin/python3
"""Rendering-server test peer for the replication protocol (server side).

Speaks the packet layer, the message kinds and the deflate channels from the
wire format alone (protocol_wire.py, its own codec) so that tests of the
engine catch a misreading that the engine's own two ends would share.
Loopback only; never outlives --timeout seconds or the end of its stdin.

Usage:
  render_peer.py [--port N] [--timeout S] [--no-compression] [--acks MODE]
                 [--ack-delay-ms N] [--ack-carrier dup|alive] [--timestamps]
                 [--session resume|new] [--once] [--max-record N]
                 [--handshake-bytes N] [--handshake-reply HEX]
                 [--handshake] [--expect-device-id ID] [--expect-flags N]
                 [--tls-cert PEM --tls-key KEY]
                 [--plugin-host [--restart-tls] [--expect-plugin-session ID]]

It listens on 127.0.0.1 (port 0: the system picks), prints
{"event":"listening","port":N} and serves connections one after another; a
connection that arrives while another is open replaces it (what the old one
still had buffered is read first).  With --handshake-bytes N the first N
bytes of every connection are reported as "handshake_request" (and answered
with --handshake-reply or the handshake_reply command) before packets start.

With --handshake every connection starts with the replication handshake: an
88-byte request (uint32 protocol level 33; uint32 flags: 0x2 first option,
0x8 profiling, 0x400 second option; 16 bytes of the session id to resume,
zero for none; 64 bytes of client name, NUL-terminated, zero-padded), read
however it is cut, reported field by field and checked, then a 24-byte reply
(int32 status: 1 resumed, other values of 0 or more a new session, negative a
refusal; int32 options: bit 0 restarts TLS; 16 bytes of session id).  By
default the peer answers at once: status 1 when the request names the
session it holds and that session was not ended by an orderly disconnect
(-1100, either side), else 0 with a new random session id (session state is
then reset).  After a negative status the connection is closed.  With
handshake_auto off the reply waits for the handshake_reply command, which can
also deliver it in pieces (handshake_continue sends more).

With --tls-cert and --tls-key every connection is TLS (TLS 1.2 or later) over
memory buffers; a reply with option bit 0 ends the TLS session right after
the reply (no close alert) and expects a second TLS handshake on the same
TCP connection.

With --plugin-host the peer plays a plug-in host: every connection starts
with the plug-in handshake, an 88-byte request (uint32 level 33; uint32 flags
0x40, or 0x48 with profiling; the plug-in session id as raw bytes at 8 to 87,
zero-filled), read however it is cut and reported field by field (level,
flags, profiling, plugin_session_id, plugin_session_id_hex,
plugin_session_id_length, zero_fill), then a 24-byte acknowledgement (int32
0, int32 options, 16 zero bytes) whose option bit 0 (--restart-tls, or the
handshake_options config) asks for a fresh TLS session on the connection,
as above.  Then a replication session as usual; the session state is kept
across connections (the device's context lives on).  With handshake_auto off
the acknowledgement waits for handshake_reply (a mute host).

Session state (sequence numbers, unacknowledged packets, half-assembled
messages, deflate and inflate streams) survives a reconnection with
--session resume (the default): unacknowledged packets are then sent again,
oldest first, with their old numbers, before anything new.  With
--session new everything is reset when a connection ends (the report's
object table too: it describes the current session).

Commands: one JSON object per line on stdin.  Every command may carry "req"
(echoed in its "done" event).  Values use protocol_wire's JSON value form
({"t":"i32","v":5}, {"t":"str","v":"x"}, {"t":"blob","hex":".."},
{"t":"arr","v":[..]}, {"t":"i64"..}, {"t":"dbl"..}, {"t":"null"}, or the
shorthands null / int / float / "text" / [..]).  Attributes are
{"-1": V, "name": V} (integer-looking keys are integer keys) or a list
[{"key":-1,"value":V}, {"name":"x","value":V}] written in the given order.

  create   id priority [type V] [attributes A] [field_priority P]
           kind 3; "type" goes first as key -1; field_priority overrides the
           int32 in the body (default: priority)
  set      id [priority] attributes A                     kind 1
  package  id [priority] hex H | size N [fill B]          kind 2
           [tags [[event,value]..]] [tag "FVDO"|N]        -> kind 18
  gc_size  id width height [priority]                     graphics-context
           package 0: the content size
  gc_trace id dirty [x,y,w,h] commands [[name, arg..]..] [end B]
           package 1: the dirty rectangle, then the render commands framed
           (names are render_commands.py's command functions, arguments as
           they take them with lists for tuples; ["raw", HEX] a body as it
           stands), then the end marker unless end is false
  gc_patch id dirty [x,y,w,h] operations [[index, count, [commands]]..]
           [close B]   package 2: each operation's index and count, its
           commands and the end marker, then the closing operation unless
           close is false
  delete   id [priority] [flag 0|1]                       kind 4
  addref / release   id [priority]                        kinds 6 / 7
  heartbeat [value U]   alive value U   suspend on B      kinds 240/241/254
  disconnect [reason R (default -1100)] [then close|shutdown|reset]   kind 255
  message  kind K id .. priority P [body_hex H] [tail_hex H] ...
           any message form protocol_wire.encode_message knows
  jumbo    channel C hex H [id N] [tags ..]   a jumbo message with the given
           compressed body, queued as itself (no deflate) on channel C
  deflate  channel C hex H    raw bytes into channel C's deflate stream
           (the caller frames records), flushed and sent as jumbo messages
  packet   payload_hex H [channel C] [last B] [seq N] [ack N] [seq_flag B]
           [ack_flag B] [timestamp N|true] [reserved N] [length N] [advance B]
           one packet with chosen header fields; without seq it takes the
           next number and is kept for resending like any packet
  raw      hex H                           bytes as they are
  ack      [upto N]    send a header-only acknowledgement now (and, in
           withhold mode, advance the frozen acknowledgement to N or to the
           last packet accepted)
  close | shutdown [how write|read|both] | reset (RST via SO_LINGER 0)
           act once everything queued is written, or at once with "now":true
  handshake_reply [hex H | status S [options O] [session_id HEX]] [bytes N]
           answer the waiting handshake with these bytes, or with a reply
           built from the fields (defaults: the automatic status, the
           configured options, the id the status calls for); with bytes N
           only the first N bytes go now
  handshake_continue [bytes N]   the next N bytes of the reply (default: all)
  pause ms N                read no further commands for N milliseconds;
           what is queued keeps going out and the engine is still served
           (a server that goes quiet for a while between two updates)
  hold [on B]               on (default): hold back queued messages, so that
           several share one batch and one sync flush; on false: send them
  config   [compression B] [acks auto|piggyback|withhold] [ack_delay_ms N]
           [ack_carrier dup|alive] [auto_alive B] [timestamps B]
           [session resume|new] [retransmit B] [jumbo_tags [[e,v]..]|null]
           [strict B]   (change compression only before traffic)
           [handshake_auto B] [handshake_status S|null] [handshake_options O]
           [handshake_session_id HEX|null] [handshake_read_chunk N]
           [expect_device_id S|null] [expect_flags N|null] [close_on_refusal B]
           [tls_restart B]  (off: a reply asking for a TLS restart does not
           restart the peer's own TLS session, so the engine's fails)
           [reading B]  (off: the peer stops reading the engine's connection,
           a server that lets the engine's queue fill; it still writes)
           [quiet_data B]  (on: no packet, acked, sent, jumbo, jumbo_out or
           message events, packages are not kept for the report, and
           response_data packages are reported by size only: for floods)
  reset_session             forget all session state now
  report [messages B]       emit a "report" event
  quit
  device   id kind K|name [fields {..}] [priority P]      kind 2: a device
           package (protocol_wire.encode_device_package; absent fields are
           zero, false or empty), at the device object's priority by default
  store    id kind K|name [type T] [fields {..}] [priority P]   kind 2: a
           package of a cookie store, saved-login store, DOM storage, upload
           stream or request channel (protocol_wire.encode_store_package); the
           type defaults to the one the object was created with
  view     id kind K|name [fields {..}] [priority P]      kind 2: a page
  frame    id kind K|name [fields {..}] [priority P]      view or frame
           package (protocol_wire.encode_object_package); a script request
           of the engine (frame_package "script_request") is answered with
           frame kind "script_answer" and its request id, or by the peer
           itself after script_answers
  device_server [answer_pings B] [cloud_token T|null] [cloud_downloads B]
           the peer plays the server's side of the device's conversation
           (kept across connections): it answers each ping of the device
           (ping) with ping_answer; each token request (request_d2c_token)
           with d2c_token {provider, T}; and each download prompt answered
           "to cloud storage" (download_prompt_answer, response 3) with
           download_state {download, state 2}, the transfer under way.
           Each answer emits device_server {answer, to}
  proxy_server [status S] [reason R] [body_size N] [body_hex H] [chunk N]
           [code C]   the peer plays the server's end of every request
           channel the engine opens ("RepProxy"): it collects each request
           (begin, body, end) and, at its end, emits proxy_request and
           answers with begin_response, the response in response_data
           packages of at most N bytes (default 16384), and end_response
           with C (default 0), then emits proxy_response.  The response is
           "HTTP/1.1 S R" (default 200 OK), a Content-Length header and a
           blank line, then the body: H, or N bytes (default 0) where byte i
           is i mod 251, so that lost or reordered bytes show
  origin   [size N]   start (once) an HTTP origin on 127.0.0.1 for the
           device's fetcher, emits origin {port}: each connection reads one
           request head and answers 200 with a body of N bytes (default 1 MiB;
           pseudo-random, seeded by the request path, so it does not deflate)
           written as fast as the fetcher takes it; then emits origin_sent
           {path, bytes, sha256} over the whole response
  script_answers [result R|null]   the peer answers each script request
           of the engine with R by its request id (null: it does not)
  display_video id [width W] [height H] [frames N] [alpha B] [full_screen B]
           [first_frame F] [ivf PATH [alpha_ivf PATH]] [priority P]
           a plug-in host's answer to a display object ("PrDisplay") the
           engine created: its content format (package 0), then one video
           frame package (kind 1) per VP8 frame, numbered from F, 40 ms
           apart; the frames come from the IVF file(s) or from a clip of W x
           H (default 64 x 48) and N (default 6) frames made with vpxenc;
           with alpha the colour and alpha clips' frames go in tagged
           packets (0x01 colour, 0x02 alpha, 0xFE end); emits display_video

  display_audio id [stream S] [packets N] [block B] [rate R] [first_sequence F]
           [frequency HZ]
           the host's audio: a format package (2, or 11 for stream S), then
           N Opus packets of a tone made by opusenc (3 with block size B, or
           12 for stream S), 20 ms apart; emits display_audio
  display_capture id [mic B] [camera B] [ack B]
           switches the display's microphone (package 15) and camera (14);
           with ack (default) the peer acknowledges the microphone packets
           (13) and camera frames (4) the device sends
  display_capture_report id
           emits display_capture_report: microphone formats, packets and
           sequences, camera formats and frames, the device's audio
           acknowledgements, and vpxdec's decoding of the latest frames
  page_input [ack B]   the peer plays the page's side of the engine's input:
           every page view is told its page handles touches (attribute 14);
           each view input_event is reported as page_input {id, event_id,
           type, type_name, modifiers, and x, y, screen_x, screen_y, or
           touches [{state, id, screen_x, screen_y, x, y}], or value, text};
           with ack (default) an event whose modifiers ask for it (0x2000) is
           acknowledged (view input_event_ack) and page_input_ack {event_id}
           emitted; the first click (13, not a preview, or a primary mouse
           button down: 4 with 0x40) inside the demo
           page's card is answered with the patch that shows it pressed and
           emits page_button {pressed, x, y}; a long press (9 without 0x2000)
           is answered with the element under it (view highlight) and emits
           page_highlight {x, y, rect, link, image, image_id}
  file_chooser id [multiple B] [accept TYPES] [priority P]
           a plug-in host's plug-in asking for files: display package 7 to
           the display object id (allow multiple, accepted types)
  upload_store [accept B] [reason R] [message M] [ack B]
           the peer plays the server's side of every upload stream the
           engine makes ("file_stream"): with accept (default) it accepts a
           started upload (package 6), else rejects it with reason R and
           message M (package 7); with ack (default) it acknowledges each
           data package with the bytes received so far (package 8); off: the
           engine's chunks wait (a server that stalls).  From then on data
           packages are reported by size only (store_package data {size,
           sha256}).
           Emits upload_start {id, name, mime_type, size}, upload_chunk {id,
           size, received, acknowledged}, upload_received {id, name,
           mime_type, size, declared_size, chunks, sha256} at the stop, and
           upload_aborted {id, received} at an abort

A plug-in host takes every file the engine uploads ("PrFileTransfer"
objects): each data block (package 0) is answered with the bytes received so
far (attribute 3, int64), the end (package 1) with the name the file is
stored under (package 2, "upload-N"); emits file_transfer (id, name, total),
file_block (id, size, received) and file_received (id, name, size, blocks,
sha256, stored).

Message commands take "priority" (0..31; for set/package/delete/addref/
release the priority the peer created the object with is the default),
"plain": true (send a priority 1..23 message as itself even with
compression on) and, for plain messages, "fragments": [payload sizes] to cut
the message into packets of chosen sizes.

Acknowledgements: "auto" (default) puts the last accepted sequence number in
every packet and, when nothing else goes out within ack_delay_ms, sends a
header-only packet (bit 23 set, bit 22 clear, sequence field repeating the
last number sent, so the engine's sequence test drops it after applying its
acknowledgement) or, with ack_carrier "alive", an alive message.
"piggyback" acknowledges only in packets that go out anyway.  "withhold"
freezes the acknowledgement field until an "ack" command.

Events: one JSON object per line on stdout.
  listening {port}
  connected {conn, peer, session: new|resumed, resend: count}
  handshake_request {conn, hex, reads, and with --handshake: level, flags,
          first_option, second_option, profiling, session_id, resume_requested,
          known_session, client_name}
  session {conn, status, options, session_id, outcome: new|resumed|refused,
          resend}     the handshake reply has been queued completely
  tls {conn, handshake: count on this connection, version, cipher}
  tls_restart {conn}       the TLS session ended after the reply; the next
          handshake is expected
  closed {conn, cause: eof|reset|error:..|replaced|local_close|local_reset,
          discarded: bytes of a half-received packet}
  shutdown {conn, how}     after a shutdown command (the socket stays open)
  packet {conn, seq, ack, length, channel, last, seq_flag, ack_flag,
          timestamp, payload, accepted, drop: duplicate|gap}   every packet
          received
  acked {ack, removed, unacked, queued}  the engine acknowledged our packets;
                                      queued 1 while messages wait unsent
  message {conn, kind, kind_name, id, size, channel, via: plain|jumbo, and
          per kind: attributes [..], priority, data_hex, tags, tag, tag_text,
          flag, value, on, reason}   every message received, including those
          inflated from jumbo messages
  jumbo {conn, kind, id, channel, size, compressed_len, tags, records,
          pending_inflated}
  protocol_error {conn, code, reason, fatal}    the engine sent something the
          wire format forbids (codes below)
  sent {conn, seq, ack, channel, length, last, what: data|retransmit|packet|
          ack}    every packet written (raw bytes are not reported)
  jumbo_out {channel, compressed_len, size}
  done {cmd, req, held?}   at once for a command that makes no traffic; else
          once everything queued so far is written (after the engine has
          connected, when none is), or at once with held:true while holding
  command_error {reason, line}
  internal_error {reason}   a fault of the peer itself (traceback)
  device_package {conn, id, channel, kind, name, fields, [error], [trailing],
          [hex]}   a package of an object the engine created with the type
          "device", decoded by kind (protocol_wire.decode_device_package)
  store_package {conn, id, type, channel, kind, name, fields, [error],
          [trailing], [hex]}   a package of an object of a store type
          (either side created it), decoded by kind
          (protocol_wire.decode_store_package; passwords as length and
          SHA-256 only)
  view_package / frame_package {conn, id, channel, kind, name, fields,
          [error], [trailing], [hex]}   a package of a page view or frame
          (made by the engine, or by the peer with the type "view" or
          "frame"), decoded by kind (protocol_wire.decode_object_package)
  proxy_request {conn, id, request, protocol, host, port, data (the body as
          text, or data_hex when it is not UTF-8), data_size, code}
  proxy_response {conn, id, request, status_line, packages, bytes,
          body_size, sha256 (of the response bytes)}
  upload_start / upload_chunk / upload_received / upload_aborted   the
          upload-stream store's reports (upload_store, above)
  fetch_response {conn, id, request, code, bytes, sha256}   a request
          channel's end_response from the engine (the device's fetcher answering), with the response bytes
          its response_data packages carried for that request before it
  report {...}    objects seen from the engine, session state, counters,
          protocol errors (and every message with "messages":true)
  exit {reason: timeout|stdin_eof|quit|once}

Page loads (--pages): the first load of a page view in a server session
(view package 14, or a history restored by view package 49, which loads its
current entry) is answered with demo_page.py's page under a main frame of
that view whose canvas is the page's graphics context, and its child frame;
with --page-events the answer then reports the load to the view as a page
does (demo_page.load_commands; a restore reports the restored history);
with --page-field-clear a patch then clears the page's text field's place,
as an engine does for its text inputs (demo_page.clear_field_command).
With --pages the server's viewport follows the client's: each frame's
client_viewport is answered with a server_viewport of the same rectangle.
Events:
  page_load {conn, id, url, answered, commands}

Fast event port (UDP, 127.0.0.1), the server's end of the input side channel:
  fast_events [answer B]   open the port (once) and report fast_events
           {port}; the test announces it as attribute 0 of a
           "FastEventChannel" object.  With answer false, probes of the
           engine are reported but not answered (default: answered)
  fast_probe [seq N] [stamp N]   a round-trip probe (kind 2: uint32
           sequence, uint32 stamp, default the wall clock in ms cut to 32
           bits) to the address the engine's datagrams came from
  fast_send hex H [stranger B]   raw bytes to that address, from the port
           or (stranger) from another port of the peer
Events:
  fast_events {port}
  fast_datagram {from, size, hex, kind, and per kind: 0/1 object_id,
          packed (hex of the packed event) | 2 seq, stamp, answered |
          3 seq, probe_stamp, answer_stamp, rtt | error, trailing}
          every datagram that reaches the port, read from the wire format
          (kind byte, little-endian uint32 fields, a tagged blob)

Protocol error codes: reserved_bits, length_below_header (fatal: the stream is
not parsed further), oversize_packet, missing_seq_flag, missing_ack_flag,
sequence_gap, retransmit_mismatch, empty_payload, short_fragment,
ack_unsent, ack_backwards, message_too_short, unknown_kind, truncated_body,
bad_attribute_record, tag_list_unterminated, tags_not_ascending,
empty_tag_list, jumbo_tag128, bad_body_length, bad_flag,
control_not_channel0, bad_priority, create_priority_mismatch,
plain_on_compressed_channel, jumbo_without_compression, jumbo_bad_channel,
jumbo_empty, jumbo_oversize, inflate_failed, deflate_stream_ended,
record_too_large, channel_broken, jumbo_not_flushed,
partial_record_after_flush, nested_jumbo, traffic_after_delete,
handshake_level, handshake_flags_unknown, handshake_name_unterminated,
handshake_name_padding, handshake_device_id, handshake_flags,
plugin_flags, plugin_session_padding, plugin_session_id.
"""

import argparse
import collections
import hashlib
import json
import os
import selectors
import signal
import socket
import ssl
import random
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import protocol_wire as pw  # noqa: E402
import render_commands as rc  # noqa: E402
import media_elements as media  # noqa: E402


# The encoder's functions that build fields or frames rather than commands.
_FIELD_HELPERS = {"int_point", "int_size", "int_rect", "float_point", "float_size", "float_rect",
                  "color_blob", "color", "matrix", "filter_effect", "u8", "boolean", "i32", "u32",
                  "f32", "list_count", "length_prefix", "frame", "commands"}


def _tuples(value):
    return tuple(_tuples(v) for v in value) if isinstance(value, list) else value


def render_command_list(commands):
    """Framed render commands from [name, arg..] lists naming the encoder's
    command functions (lists become tuples); ["raw", HEX] is a body as it
    stands."""
    out = b""
    for command in commands:
        if not isinstance(command, list) or not command or not isinstance(command[0], str):
            raise CommandError("a render command is [name, arg..]")
        name, args = command[0], command[1:]
        if name == "raw":
            out += rc.frame(bytes.fromhex(args[0]))
            continue
        function = getattr(rc, name, None)
        if name.startswith(("_", "t_")) or name in _FIELD_HELPERS or not callable(function):
            raise CommandError(f"unknown render command {name!r}")
        out += rc.frame(function(*[_tuples(a) for a in args]))
    return out


def gc_trace_package(dirty, commands, end=True):
    """Graphics-context package 1: the dirty rectangle, the framed commands
    and (unless end is false) the zero-length end marker."""
    return b"\x01" + rc.int_rect(tuple(dirty)) + render_command_list(commands) + (rc.END if end else b"")


def gc_patch_package(dirty, operations, close=True):
    """Graphics-context package 2: the dirty rectangle, then per operation
    its index and count (uint32 little-endian), its framed commands and the
    end marker; then the closing operation (index 0, count 0, no command:
    nine zero bytes) unless close is false."""
    body = b"\x02" + rc.int_rect(tuple(dirty))
    for index, count, commands in operations:
        body += struct.pack("<II", index, count) + render_command_list(commands) + rc.END
    return body + (bytes(9) if close else b"")


# Remote elements the peer made: their packages from the engine are
# reported decoded as "element_package" events.

TEXT_CONTROL_TYPE = 1014
_TEXT_CONTROL_NAMES = {0: "parent_frame", 1: "visible", 2: "text", 3: "selection", 4: "focus", 5: "frame_rect"}


def _tagged_int32s(data, at, count):
    """count int32s inside one tagged blob (0e, one length byte) at data[at:];
    the values and the offset after the blob."""
    if data[at:at + 2] != bytes([0x0E, 4 * count]):
        raise ValueError("not a blob of %d int32s" % count)
    return list(struct.unpack_from("<%di" % count, data, at + 2)), at + 2 + 4 * count


def decode_text_control_package(data):
    """A text control package the engine sends: kind byte, then its fields
    little-endian; the text is every byte after the revision."""
    if not data:
        return {"kind": -1, "name": "empty", "fields": {}, "error": "an empty package"}
    kind = data[0]
    out = {"kind": kind, "name": _TEXT_CONTROL_NAMES.get(kind, "unknown"), "fields": {}}
    body = data[1:]
    try:
        if kind == 0:
            out["fields"] = {"frame": struct.unpack("<I", body)[0]}
        elif kind == 1:
            out["fields"] = {"visible": body == b"\x01"}
            if len(body) != 1:
                raise ValueError("one flag byte")
        elif kind == 2:
            out["fields"] = {"revision": struct.unpack_from("<I", body)[0], "text": body[4:].decode("utf-8")}
        elif kind == 3:
            start, end = struct.unpack("<ii", body)
            out["fields"] = {"start": start, "end": end}
        elif kind == 4:
            focused, gesture = struct.unpack("<BB", body)
            out["fields"] = {"focused": focused != 0, "from_user_gesture": gesture != 0}
        elif kind == 5:
            rect, after = _tagged_int32s(data, 1, 4)
            if after != len(data):
                raise ValueError("bytes after the rectangle")
            out["fields"] = {"rect": rect}
        else:
            out["error"] = "a kind the engine never sends"
    except (struct.error, ValueError, UnicodeDecodeError) as e:
        out["error"] = str(e)
    return out


def now_ms():
    return int(time.time() * 1000) & 0xFFFFFFFF


class CommandError(Exception):
    pass


HANDSHAKE_REQUEST_SIZE = 88
HANDSHAKE_REPLY_SIZE = 24
PROTOCOL_LEVEL = 33
FLAG_FIRST_OPTION = 0x2
FLAG_PROFILING = 0x8
FLAG_SECOND_OPTION = 0x400
REPLY_OPTION_RESTART_TLS = 0x1


def parse_handshake_request(req):
    """The request's fields and what is wrong with them (code, reason)."""
    level, flags = struct.unpack_from("<II", req, 0)
    sid = bytes(req[8:24])
    field = bytes(req[24:88])
    problems = []
    if level != PROTOCOL_LEVEL:
        problems.append(("handshake_level", f"protocol level {level}, expected {PROTOCOL_LEVEL}"))
    unknown = flags & ~(FLAG_FIRST_OPTION | FLAG_PROFILING | FLAG_SECOND_OPTION)
    if unknown:
        problems.append(("handshake_flags_unknown", f"flag bits 0x{unknown:x} are not defined"))
    nul = field.find(b"\0")
    if nul < 0:
        problems.append(("handshake_name_unterminated", "the client name has no NUL in its 64 bytes"))
        name = field
    else:
        name = field[:nul]
        if any(field[nul + 1:]):
            problems.append(("handshake_name_padding", "bytes after the client name's NUL are not zero"))
    info = {"level": level, "flags": flags, "first_option": bool(flags & FLAG_FIRST_OPTION),
            "second_option": bool(flags & FLAG_SECOND_OPTION),
            "profiling": bool(flags & FLAG_PROFILING), "session_id": sid.hex(),
            "resume_requested": any(sid), "client_name": name.decode("utf-8", "replace")}
    return info, problems


# ------------------------------------------------------------ plug-in host mode

PLUGIN_FLAGS = 0x40
PLUGIN_FLAG_PROFILING = 0x08
PLUGIN_SESSION_ID_SIZE = 80


def parse_plugin_request(req):
    """The plug-in handshake request's fields and what is wrong with them."""
    level, flags = struct.unpack_from("<II", req, 0)
    field = bytes(req[8:8 + PLUGIN_SESSION_ID_SIZE])
    nul = field.find(b"\0")
    sid = field if nul < 0 else field[:nul]
    zero_fill = nul < 0 or not any(field[nul:])
    problems = []
    if level != PROTOCOL_LEVEL:
        problems.append(("handshake_level", f"protocol level {level}, expected {PROTOCOL_LEVEL}"))
    if flags not in (PLUGIN_FLAGS, PLUGIN_FLAGS | PLUGIN_FLAG_PROFILING):
        problems.append(("plugin_flags", f"flags 0x{flags:x}, expected 0x40 or 0x48"))
    if not zero_fill:
        problems.append(("plugin_session_padding", "bytes after the session id are not zero"))
    info = {"mode": "plugin_host", "level": level, "flags": flags,
            "profiling": bool(flags & PLUGIN_FLAG_PROFILING),
            "plugin_session_id": sid.decode("utf-8", "replace"), "plugin_session_id_hex": sid.hex(),
            "plugin_session_id_length": len(sid), "zero_fill": zero_fill}
    return info, problems


def plugin_ack(options):
    return struct.pack("<ii", 0, options) + bytes(16)


def encode_handshake_reply(status, options, session_id):
    return struct.pack("<ii", status, options) + bytes(session_id).ljust(16, b"\0")[:16]


def make_tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    # No session tickets: nothing of a TLS session may follow the reply.
    ctx.num_tickets = 0
    return ctx


# ------------------------------------------------------------ plug-in display host

DISPLAY_CONTENT_FORMAT = 0
DISPLAY_VIDEO_FRAME = 1
DISPLAY_ALPHA_COLOR_TAG = 0x01
DISPLAY_ALPHA_ALPHA_TAG = 0x02
DISPLAY_ALPHA_END_TAG = 0xFE


def display_ivf_frames(ivf):
    """The VP8 frames of an IVF file's bytes, in order."""
    if len(ivf) < 32 or ivf[:4] != b"DKIF":
        raise CommandError("not an IVF file")
    at = struct.unpack_from("<H", ivf, 6)[0]
    frames = []
    while at + 12 <= len(ivf):
        size = struct.unpack_from("<I", ivf, at)[0]
        if at + 12 + size > len(ivf):
            break
        frames.append(ivf[at + 12:at + 12 + size])
        at += 12 + size
    return frames


def display_clip_ivf(width, height, count, plane):
    """An IVF of count I420 frames made by vpxenc; plane(x, y, i) gives the
    luma, chroma is fixed."""
    import subprocess
    import tempfile
    raw = bytearray()
    chroma = bytes([128]) * (((width + 1) // 2) * ((height + 1) // 2) * 2)
    for i in range(count):
        raw += bytes(plane(x, y, i) & 255 for y in range(height) for x in range(width))
        raw += chroma
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "clip.yuv")
        target = os.path.join(folder, "clip.ivf")
        with open(source, "wb") as f:
            f.write(raw)
        subprocess.run(["vpxenc", "--codec=vp8", "--i420", "--width=%d" % width, "--height=%d" % height,
                        "--limit=%d" % count, "--fps=25/1", "--passes=1", "--lag-in-frames=0",
                        "--auto-alt-ref=0", "--target-bitrate=400", "--threads=1", "--ivf", "--quiet",
                        "-o", target, source],
                       check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(target, "rb") as f:
            return f.read()


def display_alpha_packet(color, alpha):
    """One frame with alpha: the colour and alpha VP8 frames as tagged records."""
    return (struct.pack("<BI", DISPLAY_ALPHA_COLOR_TAG, len(color)) + color +
            struct.pack("<BI", DISPLAY_ALPHA_ALPHA_TAG, len(alpha)) + alpha +
            bytes([DISPLAY_ALPHA_END_TAG]))


def display_packages(width, height, opaque, full_screen, payloads, first_frame=0, interval_ms=40):
    """A display's content format package, then one frame package per payload:
    uint32 frame number, uint32 timestamp, the VP8 data."""
    packages = [struct.pack("<BiiBB", DISPLAY_CONTENT_FORMAT, width, height, int(bool(opaque)),
                            int(bool(full_screen)))]
    for i, payload in enumerate(payloads):
        packages.append(struct.pack("<BII", DISPLAY_VIDEO_FRAME, (first_frame + i) & 0xFFFFFFFF,
                                    (i * interval_ms) & 0xFFFFFFFF) + payload)
    return packages


def display_video_payloads(cmd):
    """(width, height, alpha, payloads) for a display_video command."""
    alpha = bool(cmd.get("alpha"))
    if "ivf" in cmd:
        with open(cmd["ivf"], "rb") as f:
            ivf = f.read()
        color = display_ivf_frames(ivf)
        width, height = struct.unpack_from("<HH", ivf, 12)
        if not alpha:
            return width, height, False, color
        if "alpha_ivf" not in cmd:
            raise CommandError("alpha from an IVF needs alpha_ivf")
        with open(cmd["alpha_ivf"], "rb") as f:
            mask = display_ivf_frames(f.read())
    else:
        width, height = int(cmd.get("width", 64)), int(cmd.get("height", 48))
        count = int(cmd.get("frames", 6))
        if not (16 <= width <= 1920 and 16 <= height <= 1080 and 1 <= count <= 300):
            raise CommandError("display_video clip outside 16x16..1920x1080, 1..300 frames")
        color = display_ivf_frames(display_clip_ivf(
            width, height, count, lambda x, y, i: x * 3 + y * 2 + i * 11))
        if not alpha:
            return width, height, False, color
        mask = display_ivf_frames(display_clip_ivf(
            width, height, count, lambda x, y, i: 255 if (x + i * 4) % 32 < 16 else y * 5))
    if len(mask) != len(color):
        raise CommandError("colour and alpha clips differ in frame count")
    return width, height, True, [display_alpha_packet(c, a) for c, a in zip(color, mask)]


# ------------------------------------------------------------ plug-in display audio and capture

DISPLAY_AUDIO_FORMAT = 2
DISPLAY_AUDIO_DATA = 3
DISPLAY_VIDEO_ACK = 4
DISPLAY_STREAM_FORMAT = 11
DISPLAY_STREAM_DATA = 12
DISPLAY_STREAM_ACK = 13
DISPLAY_CAMERA_ENABLE = 14
DISPLAY_MIC_ENABLE = 15


def ogg_packets(data):
    """The packets of an Ogg stream's bytes, in order."""
    packets, current, at = [], b"", 0
    while at + 27 <= len(data):
        if data[at:at + 4] != b"OggS":
            raise CommandError("not an Ogg stream")
        count = data[at + 26]
        lacing = data[at + 27:at + 27 + count]
        at += 27 + count
        for size in lacing:
            current += data[at:at + size]
            at += size
            if size < 255:
                packets.append(current)
                current = b""
    return packets


def opus_tone_packets(count, frequency=440, frame_ms=20):
    """count Opus packets of a stereo 48 kHz tone made by opusenc."""
    import math
    import subprocess
    import tempfile
    import wave
    frames_per_packet = 48 * frame_ms
    samples = bytearray()
    for i in range(frames_per_packet * (count + 2)):
        v = int(8000 * math.sin(2 * math.pi * frequency * i / 48000))
        samples += struct.pack("<hh", v, v)
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "tone.wav")
        target = os.path.join(folder, "tone.opus")
        with wave.open(source, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(bytes(samples))
        subprocess.run(["opusenc", "--quiet", "--framesize", str(frame_ms), "--bitrate", "64", source, target],
                       check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(target, "rb") as f:
            packets = ogg_packets(f.read())[2:]
    return packets[:count]


def display_audio_packages(cmd):
    """A format package and one packet package per Opus packet: stream 0
    (kinds 2 and 3, each packet with its block size) or a numbered stream
    (kinds 11 and 12)."""
    count = int(cmd.get("packets", 10))
    if not 1 <= count <= 500:
        raise CommandError("display_audio sends 1..500 packets")
    block = int(cmd.get("block", 3840))
    rate = int(cmd.get("rate", 48000))
    first = int(cmd.get("first_sequence", 0))
    stream = cmd.get("stream")
    packets = opus_tone_packets(count, int(cmd.get("frequency", 440)))
    if stream is None:
        out = [struct.pack("<BII", DISPLAY_AUDIO_FORMAT, rate, block)]
        out += [struct.pack("<BIII", DISPLAY_AUDIO_DATA, first + i, i * 20, block) + p
                for i, p in enumerate(packets)]
    else:
        out = [struct.pack("<BIII", DISPLAY_STREAM_FORMAT, int(stream), rate, block)]
        out += [struct.pack("<BIII", DISPLAY_STREAM_DATA, int(stream), first + i, i * 20) + p
                for i, p in enumerate(packets)]
    return out


def new_capture_state():
    return {"ack": True, "mic_formats": [], "mic_packets": 0, "mic_sequences": [], "mic_bytes": 0,
            "camera_formats": [], "camera_frames": 0, "camera_numbers": [],
            "camera_bytes": 0, "camera_payloads": [], "audio_acks": [], "stream_acks": []}


def note_capture_package(state, body):
    """Records one package the device sent to a display; yields (kind, the
    host's acknowledgement or None)."""
    if not body:
        return
    kind = body[0]
    if kind == DISPLAY_STREAM_FORMAT and len(body) >= 13:
        state["mic_formats"].append(list(struct.unpack_from("<III", body, 1)))
        yield kind, None
    elif kind == DISPLAY_STREAM_DATA and len(body) >= 13:
        stream, sequence, _ = struct.unpack_from("<III", body, 1)
        state["mic_packets"] += 1
        state["mic_sequences"].append(sequence)
        state["mic_bytes"] += len(body) - 13
        yield kind, struct.pack("<BII", DISPLAY_STREAM_ACK, stream, sequence)
    elif kind == DISPLAY_STREAM_ACK and len(body) >= 9:
        state["stream_acks"].append(list(struct.unpack_from("<II", body, 1)))
        yield kind, None
    elif kind == 5 and len(body) >= 5:
        state["audio_acks"].append(struct.unpack_from("<I", body, 1)[0])
        yield kind, None
    elif kind == DISPLAY_CONTENT_FORMAT and len(body) >= 11:
        width, height, opaque, full = struct.unpack_from("<iiBB", body, 1)
        state["camera_formats"].append([width, height, bool(opaque), bool(full)])
        # A new format starts a new stream with a key frame.
        state["camera_payloads"] = []
        yield kind, None
    elif kind == DISPLAY_VIDEO_FRAME and len(body) >= 9:
        number = struct.unpack_from("<I", body, 1)[0]
        state["camera_frames"] += 1
        state["camera_numbers"].append(number)
        state["camera_bytes"] += len(body) - 9
        if len(state["camera_payloads"]) < 100:
            state["camera_payloads"].append(body[9:])
        yield kind, struct.pack("<BI", DISPLAY_VIDEO_ACK, number)


def capture_report(state):
    """What the device sent: counts, formats and, for the camera, what vpxdec
    makes of the first 100 frames since the last format (frames and size)."""
    report = {k: v for k, v in state.items() if k not in ("camera_payloads", "ack")}
    report["mic_sequences"] = state["mic_sequences"][-20:]
    report["camera_numbers"] = state["camera_numbers"][-20:]
    if state["camera_formats"] and state["camera_payloads"]:
        width, height = state["camera_formats"][-1][:2]
        report["vpxdec"] = vpxdec_summary(state["camera_payloads"], width, height)
    return report


def vpxdec_summary(frames, width, height):
    """vpxdec's decoding of VP8 frames: {"frames": n, "width": w, "height": h}
    or {"error": ...}."""
    import subprocess
    import tempfile
    ivf = bytearray(b"DKIF" + struct.pack("<HH4sHHIIII", 0, 32, b"VP80", width, height, 10, 1, len(frames), 0))
    for i, frame in enumerate(frames):
        ivf += struct.pack("<IQ", len(frame), i) + frame
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "camera.ivf")
        target = os.path.join(folder, "camera.y4m")
        with open(source, "wb") as f:
            f.write(ivf)
        done = subprocess.run(["vpxdec", "-o", target, source], timeout=120,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            return {"error": done.stderr.decode("utf-8", "replace")[-200:]}
        with open(target, "rb") as f:
            raw = f.read()
    header = raw.split(b"\n", 1)[0].decode()
    size = {p[0]: int(p[1:]) for p in header.split() if p[:1] in ("W", "H")}
    return {"frames": raw.count(b"FRAME"), "width": size.get("W"), "height": size.get("H")}


class Peer:
    def __init__(self, args):
        self.args = args
        self.deadline = time.monotonic() + args.timeout
        self.sel = selectors.DefaultSelector()
        self.stdout_pending = bytearray()
        self.stdout_registered = False
        self.stdin_buf = bytearray()
        self.stdin_eof = False
        # While set: the time the pause command ends; the commands after it wait.
        self.resume_at = None
        self.exit_reason = None

        self.compression = not args.no_compression
        self.ack_mode = args.acks
        self.ack_delay = args.ack_delay_ms / 1000.0
        self.ack_carrier = args.ack_carrier
        self.auto_alive = True
        self.timestamps = args.timestamps
        self.session_mode = args.session
        self.retransmit_on_resume = True
        self.jumbo_tags = None
        self.strict = True

        self.conn = None
        self.conn_id = 0
        self.phase = "packets"
        self.handshake_buf = bytearray()
        self.handshake_reply = bytes.fromhex(args.handshake_reply) if args.handshake_reply else None
        self.real_handshake = args.handshake
        self.plugin_host = args.plugin_host
        self.expect_plugin_session = args.expect_plugin_session
        self.handshake_size = (HANDSHAKE_REQUEST_SIZE if args.handshake or args.plugin_host
                               else args.handshake_bytes)
        self.handshake_auto = True
        self.handshake_status = None
        self.handshake_options = 1 if args.restart_tls else 0
        self.handshake_session_id = None
        self.handshake_read_chunk = 0
        self.expect_device_id = args.expect_device_id
        self.expect_flags = args.expect_flags
        self.close_on_refusal = True
        self.tls_restart = True
        self.handshake_reads = 0
        self.last_handshake = None
        self.reply_rest = bytearray()
        self.reply_after = None
        self.outbuf = bytearray()
        self.rawout = bytearray()
        self.conn_events = 0
        self.tls_context = make_tls_context(args.tls_cert, args.tls_key) if args.tls_cert else None
        self.tls = None
        self.tls_in = None
        self.tls_out = None
        self.tls_ready = False
        self.tls_handshakes = 0

        # The server's own answers to the device (device_server).
        self.device_server = {"answer_pings": False, "cloud_token": None,
                              "cloud_downloads": False}
        # The page's side of the engine's input (page_input; None: off).
        self.page_input = None
        # The scripted answer to requests on the engine's request channels
        # (proxy_server; None: not answered), and the requests under way.
        self.proxy_server = None
        self.proxy_requests = {}

        self.reading = True
        self.quiet_data = False
        # The fetch origin (origin command): its socket, and what its threads
        # report, handed to the loop through a pipe.
        self.origin = None
        self.origin_lock = threading.Lock()
        self.origin_events = []
        self.origin_wake = None

        self.holding = False
        self.pending_done = []
        self.after_quiet = []
        self.ack_due = None
        self.counters = collections.Counter()
        self.errors = []
        self.reset_session()

    # ------------------------------------------------------------ state

    def reset_session(self):
        self.sender = pw.PacketSender()
        self.scheduler = pw.SendScheduler(self.compression, self.jumbo_tags)
        self.receiver = pw.PacketReceiver(strict=self.strict)
        self.decoder = pw.MessageDecoder(self.compression, self.args.max_record, self.strict)
        self.immediate = collections.deque()  # (bytes, sent-event fields or None)
        self.resend = collections.deque()
        self.announced_ack = 0
        self.fresh = True
        self.objects = {}
        self.final_deletes = set()
        self.own_priorities = {}
        # Objects the engine created with the type "device".
        self.device_ids = set()
        self.capture_displays = {}
        # Store objects (either side created them) by id: their type name.
        self.store_types = {}
        # Page views and frames by id, whoever created them: their packages
        # from the engine are reported decoded.
        self.object_kinds = {}
        # Remote elements the peer created, by id: their type name.
        self.element_types = {}
        # The upload-stream store (upload_store): its options, and each
        # stream's upload by id.
        self.upload_store = None
        self.uploads = {}
        # The result the peer answers the engine's script requests with by
        # their id (None: the test answers them).
        self.script_result = None
        self.messages = []
        # Request channel responses by (object id, request id): [bytes, sha256].
        self.proxy_responses = {}
        # The server session the handshake resumes; alive once a handshake
        # made it, until an orderly disconnect ends it.
        self.session_id = os.urandom(16)
        self.session_alive = False

    def current_ack(self):
        if self.ack_mode != "withhold":
            self.announced_ack = self.receiver.last_seq
        return self.announced_ack

    def timestamp(self):
        return now_ms() if self.timestamps else None

    # ------------------------------------------------------------ output

    QUIET_EVENTS = frozenset(("packet", "acked", "sent", "jumbo", "jumbo_out", "message"))

    def emit(self, event):
        if self.quiet_data and event.get("event") in self.QUIET_EVENTS:
            return
        self.stdout_pending += (json.dumps(event, separators=(",", ":")) + "\n").encode()
        self.flush_stdout()

    def flush_stdout(self):
        while self.stdout_pending:
            try:
                n = os.write(1, self.stdout_pending)
            except BlockingIOError:
                break
            except BrokenPipeError:
                self.stdout_pending.clear()
                self.exit_reason = self.exit_reason or "stdout_closed"
                return
            del self.stdout_pending[:n]
        want = bool(self.stdout_pending)
        if want != self.stdout_registered:
            if want:
                self.sel.register(1, selectors.EVENT_WRITE, "stdout")
            else:
                self.sel.unregister(1)
            self.stdout_registered = want

    def protocol_error(self, code, reason, fatal=False):
        ev = {"event": "protocol_error", "conn": self.conn_id, "code": code, "reason": reason,
              "fatal": fatal}
        self.counters["protocol_errors"] += 1
        self.errors.append(ev)
        self.emit(ev)

    # ------------------------------------------------------------ main loop

    def run(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.args.port))
        self.listener.listen(8)
        self.listener.setblocking(False)
        try:
            os.set_blocking(1, False)
        except OSError:
            pass
        self.sel.register(self.listener, selectors.EVENT_READ, "listen")
        self.sel.register(0, selectors.EVENT_READ, "stdin")
        self.emit({"event": "listening", "port": self.listener.getsockname()[1]})
        while self.exit_reason is None:
            now = time.monotonic()
            if now >= self.deadline:
                self.exit_reason = "timeout"
                break
            wait = self.deadline - now
            if self.ack_due is not None:
                wait = max(0.0, min(wait, self.ack_due - now))
            if self.resume_at is not None:
                wait = max(0.0, min(wait, self.resume_at - now))
            for key, mask in self.sel.select(wait):
                try:
                    self.dispatch(key, mask)
                except Exception:  # a fault of the peer itself: report it, keep serving
                    self.emit({"event": "internal_error", "reason": traceback.format_exc()})
                if self.exit_reason:
                    break
            try:
                self.on_timers()
                self.pump()
            except Exception:
                self.emit({"event": "internal_error", "reason": traceback.format_exc()})
        self.shutdown()

    def dispatch(self, key, mask):
        if key.data == "listen":
            self.on_accept()
        elif key.data == "stdin":
            self.on_stdin()
        elif key.data == "stdout":
            self.flush_stdout()
        elif key.data == "fast_events":
            self.on_fast_events_readable()
        elif key.data == "origin_events":
            self.on_origin_events()
        elif key.data == "conn" and key.fileobj is self.conn:
            if mask & selectors.EVENT_READ:
                self.on_readable()
            if self.conn is not None and mask & selectors.EVENT_WRITE:
                self.pump()

    def shutdown(self):
        if self.conn is not None:
            self.close_conn("local_close", emit=False)
        self.emit({"event": "exit", "reason": self.exit_reason})
        deadline = time.monotonic() + 2.0
        while self.stdout_pending and time.monotonic() < deadline:
            try:
                n = os.write(1, self.stdout_pending)
                del self.stdout_pending[:n]
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                break

    # ------------------------------------------------------------ connections

    def on_accept(self):
        try:
            sock, addr = self.listener.accept()
        except BlockingIOError:
            return
        if self.conn is not None:
            self.drain_old()
            self.close_conn("replaced")
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = sock
        self.conn_id += 1
        self.outbuf = bytearray()
        self.receiver.reset_stream()
        self.handshake_buf = bytearray()
        self.handshake_reads = 0
        self.reply_rest = bytearray()
        self.reply_after = None
        self.rawout = bytearray()
        self.tls = None
        self.tls_handshakes = 0
        self.resend = collections.deque()
        if self.handshake_size > 0:
            self.phase = "handshake"
        else:
            self.start_packets()
        self.conn_events = selectors.EVENT_READ
        self.sel.register(sock, self.conn_events, "conn")
        self.emit({"event": "connected", "conn": self.conn_id, "peer": f"{addr[0]}:{addr[1]}",
                   "session": "new" if self.fresh else "resumed", "resend": len(self.resend)})
        if self.tls_context is not None:
            self.start_tls()

    def start_packets(self):
        self.phase = "packets"
        self.resend = collections.deque()
        if self.retransmit_on_resume and self.sender.unacked:
            self.resend = collections.deque(self.sender.unacked)

    # ------------------------------------------------------------ TLS

    def start_tls(self):
        self.tls_in = ssl.MemoryBIO()
        self.tls_out = ssl.MemoryBIO()
        self.tls = self.tls_context.wrap_bio(self.tls_in, self.tls_out, server_side=True)
        self.tls_ready = False

    def tls_flush_out(self):
        data = self.tls_out.read()
        if data:
            self.rawout += data

    def tls_encrypt_pending(self):
        if self.outbuf and self.tls_ready:
            data = bytes(self.outbuf)
            self.outbuf.clear()
            self.tls.write(data)
            self.counters["bytes_out"] += len(data)
            self.tls_flush_out()

    def on_tls_bytes(self, raw):
        self.tls_in.write(raw)
        if not self.tls_ready:
            try:
                self.tls.do_handshake()
            except ssl.SSLWantReadError:
                self.tls_flush_out()
                return
            except ssl.SSLError as e:
                self.tls_flush_out()
                self.close_conn(f"tls:{e.reason or e}")
                return
            self.tls_ready = True
            self.tls_handshakes += 1
            self.tls_flush_out()
            self.emit({"event": "tls", "conn": self.conn_id, "handshake": self.tls_handshakes,
                       "version": self.tls.version(), "cipher": self.tls.cipher()[0]})
        plain = bytearray()
        eof = False
        while True:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLZeroReturnError:
                eof = True
                break
            except ssl.SSLError as e:
                self.tls_flush_out()
                self.close_conn(f"tls:{e.reason or e}")
                return
            if not chunk:
                eof = True
                break
            plain += chunk
        self.tls_flush_out()
        if plain:
            self.on_data(bytes(plain))
        if eof and self.conn is not None:
            self.close_conn("eof")

    def drain_old(self):
        for _ in range(64):
            try:
                data = self.conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.on_data(data)
            if self.conn is None:
                return

    def close_conn(self, cause, emit=True, linger_reset=False):
        sock = self.conn
        if sock is None:
            return
        if self.conn_events:
            self.sel.unregister(sock)
        self.conn_events = 0
        if linger_reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        self.conn = None
        self.outbuf = bytearray()
        self.rawout = bytearray()
        self.tls = None
        self.reply_rest = bytearray()
        self.reply_after = None
        self.ack_due = None
        discarded = self.receiver.reset_stream()
        if emit:
            self.emit({"event": "closed", "conn": self.conn_id, "cause": cause,
                       "discarded": discarded})
        if self.session_mode == "new":
            self.reset_session()
        if self.args.once and cause != "replaced":
            self.exit_reason = "once"

    def set_write_interest(self):
        if self.conn is None:
            return
        writable = self.rawout or (self.outbuf and (self.tls is None or self.tls_ready))
        want = ((selectors.EVENT_READ if self.reading else 0)
                | (selectors.EVENT_WRITE if writable else 0))
        if want != self.conn_events:
            if want == 0:
                self.sel.unregister(self.conn)
            elif self.conn_events == 0:
                self.sel.register(self.conn, want, "conn")
            else:
                self.sel.modify(self.conn, want, "conn")
            self.conn_events = want

    # ------------------------------------------------------------ receiving

    def on_readable(self):
        size = 65536
        if self.phase == "handshake" and self.handshake_read_chunk > 0 and self.tls is None:
            size = self.handshake_read_chunk
        try:
            data = self.conn.recv(size)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self.close_conn("reset")
            return
        except OSError as e:
            self.close_conn(f"error:{e.strerror}")
            return
        if not data:
            self.close_conn("eof")
            return
        if self.tls is not None:
            self.on_tls_bytes(data)
        else:
            self.on_data(data)

    def on_data(self, data):
        self.counters["bytes_in"] += len(data)
        if self.phase == "handshake":
            self.handshake_reads += 1
            need = self.handshake_size - len(self.handshake_buf)
            self.handshake_buf += data[:need]
            data = data[need:]
            if len(self.handshake_buf) < self.handshake_size:
                return
            self.on_handshake_request(bytes(self.handshake_buf))
        if data and self.conn is not None:
            self.on_packets(data)

    # ------------------------------------------------------------ handshake

    def on_plugin_request(self, req):
        info, problems = parse_plugin_request(req)
        if (self.expect_plugin_session is not None
                and info["plugin_session_id"] != self.expect_plugin_session):
            problems.append(("plugin_session_id", f"session id {info['plugin_session_id']!r}, "
                             f"expected {self.expect_plugin_session!r}"))
        self.last_handshake = info
        ev = {"event": "handshake_request", "conn": self.conn_id, "hex": req.hex(),
              "reads": self.handshake_reads}
        ev.update(info)
        self.emit(ev)
        for code, reason in problems:
            self.protocol_error(code, reason)
        self.phase = "awaiting_reply"
        if self.handshake_auto:
            self.queue_reply(plugin_ack(self.handshake_options))

    def on_handshake_request(self, req):
        if self.plugin_host:
            self.on_plugin_request(req)
            return
        ev = {"event": "handshake_request", "conn": self.conn_id, "hex": req.hex(),
              "reads": self.handshake_reads}
        problems = []
        if self.real_handshake:
            info, problems = parse_handshake_request(req)
            if self.expect_device_id is not None and info["client_name"] != self.expect_device_id:
                problems.append(("handshake_device_id",
                                 f"client name {info['client_name']!r}, expected "
                                 f"{self.expect_device_id!r}"))
            if self.expect_flags is not None and info["flags"] != self.expect_flags:
                problems.append(("handshake_flags",
                                 f"flags 0x{info['flags']:x}, expected 0x{self.expect_flags:x}"))
            info["known_session"] = (self.session_alive
                                     and bytes.fromhex(info["session_id"]) == self.session_id)
            self.last_handshake = info
            ev.update(info)
        self.emit(ev)
        for code, reason in problems:
            self.protocol_error(code, reason)
        self.phase = "awaiting_reply"
        if self.handshake_reply is not None:
            self.queue_reply(self.handshake_reply)
        elif self.real_handshake and self.handshake_auto:
            self.queue_reply(self.build_reply())

    def build_reply(self, status=None, options=None, session_id=None):
        if status is None:
            status = self.handshake_status
        if status is None and self.plugin_host:
            status = 0
            session_id = bytes(16) if session_id is None else session_id
        if status is None:
            status = 1 if self.last_handshake and self.last_handshake["known_session"] else 0
        if options is None:
            options = self.handshake_options
        if session_id is None:
            session_id = self.handshake_session_id
        if session_id is None:
            if status == 1:
                session_id = self.session_id
            elif status >= 0:
                session_id = os.urandom(16)
            else:
                session_id = bytes(16)
        elif isinstance(session_id, str):
            session_id = bytes.fromhex(session_id)
        return encode_handshake_reply(status, options, session_id)

    def queue_reply(self, reply, first=None):
        """Starts delivering the reply (first bytes now, or all)."""
        self.reply_rest = bytearray(reply)
        self.reply_after = None
        if (self.real_handshake or self.plugin_host) and len(reply) >= HANDSHAKE_REPLY_SIZE:
            status, options = struct.unpack_from("<ii", reply, 0)
            self.reply_after = (status, options, bytes(reply[8:24]))
        self.phase = "replying"
        self.continue_reply(first)

    def continue_reply(self, count=None):
        n = len(self.reply_rest) if count is None else max(0, min(count, len(self.reply_rest)))
        self.outbuf += self.reply_rest[:n]
        del self.reply_rest[:n]
        if not self.reply_rest:
            self.finish_reply()

    def finish_reply(self):
        after, self.reply_after = self.reply_after, None
        if after is None:
            self.start_packets()
            return
        status, options, sid = after
        if status < 0:
            outcome = "refused"
        elif status == 1:
            outcome = "resumed"
            self.session_alive = True
        elif self.plugin_host:
            outcome = "plugin"
            self.session_alive = True
        else:
            outcome = "new"
            self.reset_session()
            self.session_id = sid
            self.session_alive = True
        restart = (status >= 0 and options & REPLY_OPTION_RESTART_TLS and self.tls is not None
                   and self.tls_restart)
        if status < 0:
            self.phase = "refused"
            if self.close_on_refusal:
                self.after_quiet.append(lambda: self.close_conn("refused"))
        else:
            self.start_packets()
        self.emit({"event": "session", "conn": self.conn_id, "status": status, "options": options,
                   "session_id": sid.hex(), "outcome": outcome, "resend": len(self.resend)})
        if restart:
            # The reply is the old TLS session's last record; whatever comes
            # next belongs to a new session on the same connection.
            self.tls_encrypt_pending()
            self.start_tls()
            self.emit({"event": "tls_restart", "conn": self.conn_id})

    def on_packets(self, data):
        for item in self.receiver.feed(data):
            what = item[0]
            if what == "packet":
                info = item[1]
                self.fresh = False
                self.counters["packets_in"] += 1
                self.counters["packets_accepted" if info["accepted"] else "packets_dropped"] += 1
                self.emit(dict({"event": "packet", "conn": self.conn_id}, **info))
            elif what == "ack":
                removed, problems = self.sender.apply_ack(item[1])
                for code, reason in problems:
                    self.protocol_error(code, reason)
                if removed:
                    # An ack read with the input that queued an answer comes
                    # before that answer is packed: "queued" tells it apart
                    # from an ack of everything the peer has to say.
                    self.emit({"event": "acked", "ack": item[1], "removed": removed,
                               "unacked": len(self.sender.unacked),
                               "queued": 0 if self.quiescent() else 1})
            elif what == "error":
                self.protocol_error(item[1], item[2], item[3])
            elif what == "message":
                for sub in self.decoder.decode(item[1], item[2]):
                    if sub[0] == "message":
                        self.on_message(sub[1])
                    elif sub[0] == "jumbo":
                        self.counters["jumbos_in"] += 1
                        self.emit(dict({"event": "jumbo", "conn": self.conn_id}, **sub[1]))
                    else:
                        self.protocol_error(sub[1], sub[2])
        if (self.ack_mode == "auto" and self.ack_due is None
                and self.receiver.last_seq != self.announced_ack):
            self.ack_due = time.monotonic() + self.ack_delay

    def on_message(self, m):
        self.counters["messages_in"] += 1
        if not self.quiet_data:
            self.messages.append(m)
        self.emit(dict({"event": "message", "conn": self.conn_id}, **m))
        kind, oid = m["kind"], m["id"]
        if kind == 255 and m.get("reason") == pw.SHUTDOWN_REASON:
            self.session_alive = False
        if kind in pw.CONTROL_KINDS:
            if kind == 240 and self.auto_alive:
                value = m["value"] or 0
                self.scheduler.push(pw.OutMessage(0, pw.encode_message(
                    {"kind": 241, "value": value})))
            return
        if oid in self.final_deletes:
            self.protocol_error("traffic_after_delete",
                                f"kind {kind} for object {oid} after its final delete")
        obj = self.objects.setdefault(oid, {
            "id": oid, "created": 0, "priority": None, "attributes": {}, "packages": [],
            "package_bytes": 0, "deleted": None, "addrefs": 0, "releases": 0})
        for rec in m.get("attributes", []):
            k = ("k", rec["key"]) if "key" in rec else ("n", rec.get("name", rec.get("namehex")))
            obj["attributes"][k] = rec
        if kind == 3:
            obj["created"] += 1
            obj["priority"] = m["priority"]
            for rec in m.get("attributes", []):
                if rec.get("key") == -1 and rec["value"] == {"t": "str", "v": "device"}:
                    self.device_ids.add(oid)
                if (rec.get("key") == -1 and rec["value"].get("t") == "str"
                        and rec["value"].get("v") in pw.STORE_KINDS):
                    self.store_types[oid] = rec["value"]["v"]
                if rec.get("key") == -1 and rec["value"] in ({"t": "str", "v": "view"}, {"t": "str", "v": "frame"}):
                    self.object_kinds[oid] = rec["value"]["v"]
            # A page view created with its address (view attribute 2) is
            # loaded as if it had asked for it in a load package.
            url = next((rec["value"].get("v") for rec in m.get("attributes", [])
                        if rec.get("key") == 2 and rec["value"].get("t") == "str"), None)
            if self.object_kinds.get(oid) == "view" and url and self.args.pages:
                self.answer_page_load(oid, {"fields": {"url": url}})
        elif kind in (2, 18):
            if not self.quiet_data:
                obj["packages"].append(m["data_hex"])
            obj["package_bytes"] += len(m["data_hex"]) // 2
            if oid in self.device_ids:
                ev = {"event": "device_package", "conn": self.conn_id, "id": oid,
                      "channel": m.get("channel")}
                ev.update(pw.decode_device_package(bytes.fromhex(m["data_hex"])))
                self.emit(ev)
                self.answer_device(oid, ev)
            elif oid in self.store_types:
                ev = {"event": "store_package", "conn": self.conn_id, "id": oid,
                      "type": self.store_types[oid], "channel": m.get("channel")}
                ev.update(pw.decode_store_package(self.store_types[oid],
                                                  bytes.fromhex(m["data_hex"])))
                package = ev
                if self.store_types[oid] == "RepProxy" and "error" not in ev:
                    if not self.note_proxy_package(oid, ev):
                        ev = None
                if (self.store_types[oid] == "file_stream" and ev.get("name") == "data"
                        and "error" not in ev and self.upload_store is not None):
                    # The store's chunks are reported by size: they may be large.
                    data = bytes.fromhex(ev["fields"]["data"])
                    ev["fields"]["data"] = {"size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
                    package = dict(package, raw=data)
                if ev is not None:
                    self.emit(ev)
                if self.store_types[oid] == "RepProxy":
                    self.serve_proxy(oid, package)
                if self.store_types[oid] == "file_stream":
                    self.serve_upload(oid, package)
            elif oid in self.element_types:
                ev = {"event": "element_package", "conn": self.conn_id, "id": oid,
                      "type": self.element_types[oid], "channel": m.get("channel")}
                decode = (media.decode_media_player_package if self.element_types[oid] == "media_player"
                          else decode_text_control_package)
                ev.update(decode(bytes.fromhex(m["data_hex"])))
                self.emit(ev)
            elif oid in self.object_kinds:
                what = self.object_kinds[oid]
                ev = {"event": what + "_package", "conn": self.conn_id, "id": oid,
                      "channel": m.get("channel")}
                ev.update(pw.decode_object_package(what, bytes.fromhex(m["data_hex"])))
                self.emit(ev)
                if what == "view" and ev.get("name") in ("load_url", "restore_history") and self.args.pages:
                    self.answer_page_load(oid, ev)
                if what == "view":
                    self.answer_page_input(oid, ev)
                if (what == "frame" and ev.get("name") == "client_viewport" and self.args.pages
                        and "error" not in ev):
                    # The page's server follows the client: its viewport
                    # moves to the one the client shows.
                    self.cmd_frame({"id": oid, "kind": "server_viewport", "priority": 16,
                                    "fields": {"rect": ev["fields"]["rect"]}})
                if (ev["name"] == "script_request" and "error" not in ev
                        and self.script_result is not None):
                    answer = pw.encode_object_package("frame", "script_answer", {
                        "request": ev["fields"]["request"], "result": self.script_result})
                    priority = self.own_priorities.get(oid, 16)
                    self.scheduler.push(pw.OutMessage(priority, pw.encode_message(
                        {"kind": 2, "id": oid, "hex": answer.hex()})))
            if oid in self.capture_displays:
                self.on_display_capture_package(oid, bytes.fromhex(m["data_hex"]))
        elif kind == 4:
            obj["deleted"] = "flag1" if m["flag"] == 1 else "final"
            if m["flag"] != 1:
                self.final_deletes.add(oid)
        elif kind == 6:
            obj["addrefs"] += 1
        elif kind == 7:
            obj["releases"] += 1
        if self.plugin_host:
            self.plugin_file_transfer(m)

    # ------------------------------------------------------------ sending

    def quiescent(self):
        if self.conn is None or self.outbuf or self.rawout:
            return False
        if self.phase != "packets":
            return True
        return not self.immediate and not self.resend and self.scheduler.idle()

    def pump(self):
        while self.conn is not None and self.phase == "packets":
            if self.outbuf or self.rawout:
                if not self.write_some():
                    break
                continue
            unit = self.next_unit()
            if unit is None:
                break
            self.outbuf += unit
        if self.conn is not None and self.phase != "packets" and (self.outbuf or self.rawout):
            self.write_some()
        if self.quiescent():
            for ev in self.pending_done:
                self.emit(ev)
            self.pending_done = []
            actions, self.after_quiet = self.after_quiet, []
            for action in actions:
                action()
        self.set_write_interest()

    def write_some(self):
        if self.tls is not None:
            try:
                self.tls_encrypt_pending()
            except ssl.SSLError as e:
                self.close_conn(f"tls:{e.reason or e}")
                return False
            if self.rawout:
                try:
                    n = self.conn.send(self.rawout)
                except BlockingIOError:
                    return False
                except OSError as e:
                    self.close_conn("reset" if isinstance(e, ConnectionResetError)
                                    else f"error:{e.strerror}")
                    return False
                del self.rawout[:n]
            return not self.rawout and not self.outbuf
        try:
            n = self.conn.send(self.outbuf)
        except BlockingIOError:
            return False
        except OSError as e:
            self.close_conn("reset" if isinstance(e, ConnectionResetError)
                            else f"error:{e.strerror}")
            return False
        self.counters["bytes_out"] += n
        del self.outbuf[:n]
        return not self.outbuf

    def sent_event(self, pkt, what):
        h = pw.decode_packet_header(pkt)
        self.counters["packets_out"] += 1
        self.emit({"event": "sent", "conn": self.conn_id, "seq": h["seq"], "ack": h["ack"],
                   "channel": h["channel"], "length": h["length"], "last": h["last"],
                   "what": what})

    def next_unit(self):
        while self.resend and not any(e is self.resend[0] for e in self.sender.unacked):
            self.resend.popleft()  # acknowledged meanwhile
        if self.resend:
            seq, pkt = self.resend.popleft()
            pkt = bytes(self.sender.restamp(pkt, self.current_ack(), now_ms()))
            self.counters["retransmitted"] += 1
            self.fresh = False
            self.sent_event(pkt, "retransmit")
            return pkt
        if self.immediate:
            data, what = self.immediate.popleft()
            if callable(data):
                data = data()
            if what is not None and len(data) >= pw.HEADER_SIZE:
                self.sent_event(data, what)
            return data
        if self.holding:
            return None
        events = []
        ts = self.timestamp()
        nxt = self.scheduler.next_payload(events, timestamp=ts is not None)
        for ev in events:
            self.emit(ev)
        if nxt is None:
            return None
        channel, last, payload, _ = nxt
        pkt = self.sender.build(payload, channel, last, self.current_ack(), ts)
        self.fresh = False
        self.sent_event(pkt, "data")
        return bytes(pkt)

    def on_timers(self):
        if self.resume_at is not None and time.monotonic() >= self.resume_at:
            self.resume_at = None
            self.run_commands()
        if self.ack_due is None or time.monotonic() < self.ack_due:
            return
        self.ack_due = None
        if self.conn is None or self.ack_mode != "auto":
            return
        if self.receiver.last_seq == self.announced_ack:
            return
        if self.ack_carrier == "alive":
            self.scheduler.push(pw.OutMessage(0, pw.encode_message({"kind": 241, "value": 0})))
        else:
            self.immediate.append((lambda: self.sender.ack_only_packet(self.current_ack()), "ack"))

    # ------------------------------------------------------------ commands

    def on_stdin(self):
        try:
            data = os.read(0, 65536)
        except BlockingIOError:
            return
        if not data:
            # Commands held back by a pause still run before the exit.
            self.stdin_eof = True
            self.sel.unregister(0)
        self.stdin_buf += data
        self.run_commands()

    def run_commands(self):
        while self.resume_at is None and b"\n" in self.stdin_buf:
            line, _, rest = self.stdin_buf.partition(b"\n")
            self.stdin_buf = bytearray(rest)
            text = line.decode("utf-8", "replace").strip()
            if text:
                self.on_command_line(text)
            if self.exit_reason:
                return
            self.pump()
        if self.stdin_eof and self.resume_at is None:
            self.exit_reason = "stdin_eof"

    def on_command_line(self, text):
        try:
            cmd = json.loads(text)
            if not isinstance(cmd, dict) or not isinstance(cmd.get("cmd"), str):
                raise CommandError("a command is a JSON object with a \"cmd\" string")
            handler = getattr(self, "cmd_" + cmd["cmd"], None)
            if handler is None:
                raise CommandError(f"unknown command {cmd['cmd']!r}")
            traffic = handler(cmd)
        except (CommandError, pw.WireError, ValueError, KeyError, TypeError) as e:
            reason = e.reason if isinstance(e, pw.WireError) else str(e)
            self.emit({"event": "command_error", "reason": reason, "line": text})
            return
        done = {"event": "done", "cmd": cmd["cmd"], "req": cmd.get("req")}
        if not traffic:
            self.emit(done)
        elif self.holding and not self.immediate:
            done["held"] = True
            self.emit(done)
        else:
            self.pending_done.append(done)

    def priority_for(self, cmd, object_id=None):
        p = cmd.get("priority")
        if p is None and object_id is not None:
            p = self.own_priorities.get(object_id)
        if p is None:
            raise CommandError("priority missing")
        if not isinstance(p, int) or not 0 <= p < pw.CHANNELS:
            raise CommandError(f"priority {p!r} outside 0..31")
        return p

    def queue_message(self, cmd, message, priority):
        data = pw.encode_message(message)
        plain = bool(cmd.get("plain"))
        fragments = cmd.get("fragments")
        compressed = self.compression and 1 <= priority < pw.COMPRESSION_BOUND and not plain
        if fragments and compressed:
            raise CommandError("fragments need a plain message (plain:true or an uncompressed "
                               "channel)")
        self.scheduler.push(pw.OutMessage(priority, data, fragments), plain=plain)
        return True

    def cmd_create(self, cmd):
        oid = cmd["id"]
        p = self.priority_for(cmd)
        attrs = pw.attributes_from_json(cmd.get("attributes"))
        if "type" in cmd:
            attrs.insert(0, {"key": -1, "value": pw.value_from_json(cmd["type"])})
            if isinstance(cmd["type"], str) and cmd["type"] in pw.STORE_KINDS:
                self.store_types[oid] = cmd["type"]
        self.own_priorities[oid] = p
        if pw.value_from_json(cmd.get("type")) == {"t": "i32", "v": TEXT_CONTROL_TYPE}:
            self.element_types[oid] = "text_control"
        if pw.value_from_json(cmd.get("type")) == {"t": "i32", "v": media.MEDIA_PLAYER_TYPE}:
            self.element_types[oid] = "media_player"
        if cmd.get("type") in ("view", "frame", {"t": "str", "v": "view"}, {"t": "str", "v": "frame"}):
            self.object_kinds[oid] = pw.value_from_json(cmd["type"])["v"]
        return self.queue_message(cmd, {"kind": 3, "id": oid, "attributes": attrs,
                                        "priority": cmd.get("field_priority", p)}, p)

    def cmd_set(self, cmd):
        oid = cmd["id"]
        return self.queue_message(cmd, {"kind": 1, "id": oid,
                                        "attributes": cmd.get("attributes")},
                                  self.priority_for(cmd, oid))

    def cmd_package(self, cmd):
        oid = cmd["id"]
        m = {k: cmd[k] for k in ("hex", "size", "fill", "tags", "tag") if k in cmd}
        m.update({"kind": 2, "id": oid})
        return self.queue_message(cmd, m, self.priority_for(cmd, oid))

    def gc_package(self, cmd, body):
        oid = cmd["id"]
        return self.queue_message(cmd, {"kind": 2, "id": oid, "hex": body.hex()},
                                  self.priority_for(cmd, oid))

    def cmd_gc_size(self, cmd):
        return self.gc_package(cmd, b"\x00" + rc.int_size((cmd["width"], cmd["height"])))

    def cmd_gc_trace(self, cmd):
        return self.gc_package(cmd, gc_trace_package(cmd["dirty"], cmd["commands"], cmd.get("end", True)))

    def cmd_gc_patch(self, cmd):
        return self.gc_package(cmd, gc_patch_package(cmd["dirty"], cmd["operations"],
                                                     cmd.get("close", True)))

    def cmd_delete(self, cmd):
        oid = cmd["id"]
        return self.queue_message(cmd, {"kind": 4, "id": oid, "flag": cmd.get("flag")},
                                  self.priority_for(cmd, oid))

    def cmd_addref(self, cmd):
        oid = cmd["id"]
        return self.queue_message(cmd, {"kind": 6, "id": oid}, self.priority_for(cmd, oid))

    def cmd_release(self, cmd):
        oid = cmd["id"]
        return self.queue_message(cmd, {"kind": 7, "id": oid}, self.priority_for(cmd, oid))

    def cmd_heartbeat(self, cmd):
        value = cmd.get("value", now_ms())
        return self.queue_message(cmd, {"kind": 240, "value": value}, cmd.get("priority", 0))

    def cmd_alive(self, cmd):
        return self.queue_message(cmd, {"kind": 241, "value": cmd.get("value", 0)},
                                  cmd.get("priority", 0))

    def cmd_suspend(self, cmd):
        return self.queue_message(cmd, {"kind": 254, "on": cmd.get("on", True)},
                                  cmd.get("priority", 0))

    def cmd_disconnect(self, cmd):
        reason = cmd.get("reason", pw.SHUTDOWN_REASON)
        if reason == pw.SHUTDOWN_REASON:
            self.session_alive = False
        self.queue_message(cmd, {"kind": 255, "reason": reason}, cmd.get("priority", 0))
        then = cmd.get("then")
        if then:
            action = {"close": self.do_close, "reset": self.do_reset,
                      "shutdown": lambda: self.do_shutdown("both")}.get(then)
            if action is None:
                raise CommandError(f"unknown then {then!r}")
            self.after_quiet.append(action)
        return True

    def cmd_message(self, cmd):
        m = {k: v for k, v in cmd.items() if k not in ("cmd", "req", "plain", "fragments")}
        return self.queue_message(cmd, m, self.priority_for(cmd))

    def cmd_device(self, cmd):
        oid = cmd["id"]
        body = pw.encode_device_package(cmd["kind"], cmd.get("fields"))
        priority = cmd.get("priority")
        if priority is None:
            priority = self.objects.get(oid, {}).get("priority")
        cmd = dict(cmd, priority=16 if priority is None else priority)
        return self.queue_message(cmd, {"kind": 2, "id": oid, "hex": body.hex()},
                                  self.priority_for(cmd))

    def cmd_store(self, cmd):
        oid = cmd["id"]
        type_name = cmd.get("type") or self.store_types.get(oid)
        if type_name not in pw.STORE_KINDS:
            raise pw.WireError("bad_input", f"object {oid} is no store object")
        body = pw.encode_store_package(type_name, cmd["kind"], cmd.get("fields"))
        return self.queue_object_package(cmd, oid, body)

    def object_package(self, cmd, what):
        oid = cmd["id"]
        body = pw.encode_object_package(what, cmd["kind"], cmd.get("fields"))
        return self.queue_object_package(cmd, oid, body)

    def queue_object_package(self, cmd, oid, body):
        priority = cmd.get("priority")
        if priority is None:
            priority = self.own_priorities.get(oid, self.objects.get(oid, {}).get("priority"))
        cmd = dict(cmd, priority=16 if priority is None else priority)
        return self.queue_message(cmd, {"kind": 2, "id": oid, "hex": body.hex()},
                                  self.priority_for(cmd))

    def cmd_device_server(self, cmd):
        for key in ("answer_pings", "cloud_downloads"):
            if key in cmd:
                self.device_server[key] = bool(cmd[key])
        if "cloud_token" in cmd:
            self.device_server["cloud_token"] = cmd["cloud_token"]
        return False

    def answer_device(self, oid, ev):
        """The server's answer to a device package, as device_server set."""
        if "error" in ev:
            return
        name, fields, role = ev.get("name"), ev.get("fields", {}), self.device_server
        answer = None
        if name == "ping" and role["answer_pings"]:
            answer = ("ping_answer", {})
        elif name == "request_d2c_token" and role["cloud_token"] is not None:
            answer = ("d2c_token", {"provider": fields.get("provider", 0),
                                    "token": role["cloud_token"]})
        elif (name == "download_prompt_answer" and role["cloud_downloads"]
              and fields.get("response") == 3):
            answer = ("download_state", {"download": fields.get("download"), "state": 2})
        if answer is None:
            return
        body = pw.encode_device_package(answer[0], answer[1])
        priority = self.objects.get(oid, {}).get("priority")
        self.scheduler.push(pw.OutMessage(16 if priority is None else priority, pw.encode_message(
            {"kind": 2, "id": oid, "hex": body.hex()})))
        self.emit({"event": "device_server", "conn": self.conn_id, "answer": answer[0], "to": name})

    def cmd_page_input(self, cmd):
        self.page_input = {"ack": bool(cmd.get("ack", True)), "pressed": False}
        # Every page view hears that its page handles touches.
        for oid, what in self.object_kinds.items():
            if what == "view":
                self.cmd_set({"id": oid, "priority": 16, "attributes": {"14": 1}})
        return False

    def answer_page_input(self, view_id, ev):
        """The page's side of a view input_event (page_input): reports the
        decoded event, acknowledges an event asking for it (view package
        input_event_ack) and answers a click on the demo page's button with
        the patch that shows it pressed (once)."""
        if self.page_input is None or ev.get("name") != "input_event" or "error" in ev:
            return
        data = bytes.fromhex((ev.get("fields") or {}).get("event") or "")
        event = pw.decode_input_event(data)
        self.emit(dict({"event": "page_input", "conn": self.conn_id, "id": view_id}, **event))
        if "error" in event:
            return
        if self.page_input["ack"] and event["modifiers"] & 0x2000:
            self.cmd_view({"id": view_id, "kind": "input_event_ack", "priority": 16,
                           "fields": {"event_id": event["event_id"]}})
            self.emit({"event": "page_input_ack", "conn": self.conn_id, "id": view_id,
                       "event_id": event["event_id"]})
        if event["type"] == 9 and not event["modifiers"] & 0x2000:
            # A long press (a tap's press asks for an acknowledgement): the
            # engine answers with the element under the finger.
            import demo_page
            element = demo_page.long_press_element(event["x"], event["y"])
            self.cmd_view({"id": view_id, "kind": "highlight", "priority": 16,
                           "fields": {"rect": element["rect"], "link": element["link"], "second": "",
                                      "image": element["image"], "image_id": element["image_id"]}})
            self.emit(dict({"event": "page_highlight", "conn": self.conn_id, "id": view_id,
                            "x": event["x"], "y": event["y"]}, **element))
        # A tap (13, not a double tap's second) or a primary mouse button
        # going down (4 with 0x40) clicks.
        clicks = ((event["type"] == 13 and not event["modifiers"] & 0x400) or
                  (event["type"] == 4 and event["modifiers"] & 0x40))
        if clicks and not self.page_input["pressed"]:
            import demo_page
            x, y, w, h = demo_page.BUTTON_RECT
            if x <= event["x"] < x + w and y <= event["y"] < y + h:
                self.page_input["pressed"] = True
                for command in demo_page.press_commands():
                    getattr(self, "cmd_" + command["cmd"])(command)
                self.emit({"event": "page_button", "conn": self.conn_id, "pressed": True,
                           "x": event["x"], "y": event["y"]})

    def cmd_proxy_server(self, cmd):
        body = bytes.fromhex(cmd["body_hex"]) if "body_hex" in cmd else bytes(
            i % 251 for i in range(int(cmd.get("body_size", 0))))
        chunk = int(cmd.get("chunk", 16384))
        if chunk < 1:
            raise CommandError("chunk must be at least 1")
        self.proxy_server = {"status": int(cmd.get("status", 200)), "reason": cmd.get("reason", "OK"),
                             "body": body, "chunk": chunk, "code": int(cmd.get("code", 0))}
        return False

    def serve_proxy(self, oid, ev):
        """The server's end of a request channel the engine opened."""
        if "error" in ev or self.proxy_server is None:
            return
        name, fields = ev.get("name"), ev.get("fields", {})
        key = (oid, fields.get("request"))
        if name == "begin_request":
            self.proxy_requests[key] = {"protocol": fields.get("protocol"), "host": fields.get("host"),
                                        "port": fields.get("port"), "data": bytearray()}
            return
        request = self.proxy_requests.get(key)
        if request is None:
            return
        if name == "request_data":
            request["data"] += bytes.fromhex(fields.get("data", ""))
            return
        if name != "end_request":
            return
        del self.proxy_requests[key]
        data = bytes(request["data"])
        report = {"event": "proxy_request", "conn": self.conn_id, "id": oid, "request": key[1],
                  "protocol": request["protocol"], "host": request["host"], "port": request["port"],
                  "data_size": len(data), "code": fields.get("code")}
        try:
            report["data"] = data.decode("utf-8")
        except UnicodeDecodeError:
            report["data_hex"] = data.hex()
        self.emit(report)
        script = self.proxy_server
        status_line = "HTTP/1.1 %d %s" % (script["status"], script["reason"])
        head = "%s\r\nContent-Length: %d\r\n\r\n" % (status_line, len(script["body"]))
        response = head.encode() + script["body"]
        priority = self.objects.get(oid, {}).get("priority")
        priority = 16 if priority is None else priority

        def send(kind, extra):
            body = pw.encode_store_package("RepProxy", kind, dict({"request": key[1]}, **extra))
            self.scheduler.push(pw.OutMessage(priority, pw.encode_message(
                {"kind": 2, "id": oid, "hex": body.hex()})))

        send("begin_response", {})
        packages = 0
        for at in range(0, len(response), script["chunk"]):
            send("response_data", {"data": response[at:at + script["chunk"]].hex()})
            packages += 1
        send("end_response", {"code": script["code"]})
        self.emit({"event": "proxy_response", "conn": self.conn_id, "id": oid, "request": key[1],
                   "status_line": status_line, "packages": packages, "bytes": len(response),
                   "body_size": len(script["body"]), "sha256": hashlib.sha256(response).hexdigest()})

    def cmd_script_answers(self, cmd):
        self.script_result = cmd.get("result")
        return False

    def cmd_view(self, cmd):
        return self.object_package(cmd, "view")

    def cmd_frame(self, cmd):
        return self.object_package(cmd, "frame")

    def cmd_jumbo(self, cmd):
        channel = cmd["channel"]
        m = {"kind": 5, "id": cmd.get("id", channel), "hex": cmd.get("hex", "")}
        if "tags" in cmd:
            m["tags"] = cmd["tags"]
        if not 0 <= channel < pw.CHANNELS:
            raise CommandError(f"channel {channel} outside 0..31")
        self.scheduler.push(pw.OutMessage(channel, pw.encode_message(m)), plain=True)
        return True

    def cmd_deflate(self, cmd):
        self.scheduler.push_raw_deflate(cmd["channel"], bytes.fromhex(cmd.get("hex", "")))
        return True

    def cmd_packet(self, cmd):
        payload = bytes.fromhex(cmd.get("payload_hex", ""))
        ts = cmd.get("timestamp")
        if ts is True:
            ts = now_ms()
        fields = dict(channel=cmd.get("channel", 0), last=cmd.get("last", True),
                      seq_flag=cmd.get("seq_flag", True), ack_flag=cmd.get("ack_flag", True),
                      timestamp=ts, reserved=cmd.get("reserved", 0), length=cmd.get("length"))
        explicit_ack = cmd.get("ack")
        seq = cmd.get("seq")
        keep = seq is None or cmd.get("advance", False)

        def build():
            ack = self.current_ack() if explicit_ack is None else explicit_ack
            s = self.sender.next_seq if seq is None else seq
            pkt = pw.encode_packet(payload, seq=s, ack=ack, **fields)
            if keep:
                self.sender.next_seq = (s + 1) & 0xFFFF
                self.sender.unacked.append([s, bytearray(pkt)])
            return pkt

        self.immediate.append((build, "packet"))
        return True

    def cmd_raw(self, cmd):
        self.immediate.append((bytes.fromhex(cmd["hex"]), None))
        self.counters["raw_units"] += 1
        return True

    def cmd_ack(self, cmd):
        upto = cmd.get("upto")
        self.announced_ack = self.receiver.last_seq if upto is None else upto & 0xFFFF
        ack = self.announced_ack
        self.immediate.append((lambda: self.sender.ack_only_packet(ack), "ack"))
        return True

    def do_close(self):
        self.close_conn("local_close")

    def do_reset(self):
        self.close_conn("local_reset", linger_reset=True)

    def do_shutdown(self, how):
        if self.conn is None:
            return
        mode = {"write": socket.SHUT_WR, "read": socket.SHUT_RD, "both": socket.SHUT_RDWR}[how]
        try:
            self.conn.shutdown(mode)
        except OSError:
            pass
        self.emit({"event": "shutdown", "conn": self.conn_id, "how": how})

    def connection_action(self, cmd, action):
        if self.conn is None:
            raise CommandError("no connection")
        if cmd.get("now") or self.quiescent():
            action()
        else:
            self.after_quiet.append(action)
        return False

    def cmd_close(self, cmd):
        return self.connection_action(cmd, self.do_close)

    def cmd_reset(self, cmd):
        return self.connection_action(cmd, self.do_reset)

    def cmd_shutdown(self, cmd):
        how = cmd.get("how", "write")
        if how not in ("write", "read", "both"):
            raise CommandError(f"unknown how {how!r}")
        return self.connection_action(cmd, lambda: self.do_shutdown(how))

    # ------------------------------------------------------------ a cut connection

    def cmd_cut(self, cmd):
        """Cuts the connection (a reset) and forgets the server session, so
        that the client's next handshake is answered with a new session."""
        return self.connection_action(cmd, self.cut_connection)

    def cut_connection(self):
        self.do_reset()
        self.reset_session()

    def cmd_handshake_reply(self, cmd):
        if self.conn is None or self.phase != "awaiting_reply":
            raise CommandError("no handshake is waiting for a reply")
        if "hex" in cmd:
            reply = bytes.fromhex(cmd["hex"])
        else:
            reply = self.build_reply(cmd.get("status"), cmd.get("options"), cmd.get("session_id"))
        self.queue_reply(reply, cmd.get("bytes"))
        return True

    def cmd_handshake_continue(self, cmd):
        if self.conn is None or self.phase != "replying":
            raise CommandError("no handshake reply is being delivered")
        self.continue_reply(cmd.get("bytes"))
        return True

    def cmd_pause(self, cmd):
        ms = cmd["ms"]
        if not isinstance(ms, (int, float)) or ms < 0:
            raise CommandError(f"pause of {ms!r} ms")
        self.resume_at = time.monotonic() + ms / 1000.0
        return False

    def cmd_hold(self, cmd):
        self.holding = bool(cmd.get("on", True))
        return not self.holding and not self.scheduler.idle()

    def cmd_config(self, cmd):
        if "compression" in cmd and bool(cmd["compression"]) != self.compression:
            self.compression = bool(cmd["compression"])
            self.scheduler = pw.SendScheduler(self.compression, self.jumbo_tags)
            self.decoder = pw.MessageDecoder(self.compression, self.args.max_record, self.strict)
        if "acks" in cmd:
            if cmd["acks"] not in ("auto", "piggyback", "withhold"):
                raise CommandError(f"unknown ack mode {cmd['acks']!r}")
            self.ack_mode = cmd["acks"]
        if "ack_delay_ms" in cmd:
            self.ack_delay = cmd["ack_delay_ms"] / 1000.0
        if "ack_carrier" in cmd:
            if cmd["ack_carrier"] not in ("dup", "alive"):
                raise CommandError(f"unknown ack carrier {cmd['ack_carrier']!r}")
            self.ack_carrier = cmd["ack_carrier"]
        if "auto_alive" in cmd:
            self.auto_alive = bool(cmd["auto_alive"])
        if "timestamps" in cmd:
            self.timestamps = bool(cmd["timestamps"])
        if "session" in cmd:
            if cmd["session"] not in ("resume", "new"):
                raise CommandError(f"unknown session mode {cmd['session']!r}")
            self.session_mode = cmd["session"]
        if "retransmit" in cmd:
            self.retransmit_on_resume = bool(cmd["retransmit"])
        if "jumbo_tags" in cmd:
            self.jumbo_tags = cmd["jumbo_tags"]
            self.scheduler.jumbo_tags = self.jumbo_tags
            for q in self.scheduler.queues:
                if isinstance(q, pw.CompressQueue):
                    q.jumbo_tags = self.jumbo_tags
        if "strict" in cmd:
            self.strict = bool(cmd["strict"])
            self.receiver.strict = self.strict
            self.decoder.strict = self.strict
        if "handshake_auto" in cmd:
            self.handshake_auto = bool(cmd["handshake_auto"])
        if "handshake_status" in cmd:
            self.handshake_status = cmd["handshake_status"]
        if "handshake_options" in cmd:
            self.handshake_options = int(cmd["handshake_options"])
        if "handshake_session_id" in cmd:
            sid = cmd["handshake_session_id"]
            self.handshake_session_id = None if sid is None else bytes.fromhex(sid)
        if "handshake_read_chunk" in cmd:
            self.handshake_read_chunk = int(cmd["handshake_read_chunk"])
        if "expect_device_id" in cmd:
            self.expect_device_id = cmd["expect_device_id"]
        if "expect_flags" in cmd:
            self.expect_flags = cmd["expect_flags"]
        if "close_on_refusal" in cmd:
            self.close_on_refusal = bool(cmd["close_on_refusal"])
        if "tls_restart" in cmd:
            self.tls_restart = bool(cmd["tls_restart"])
        if "reading" in cmd:
            self.reading = bool(cmd["reading"])
            self.set_write_interest()
        if "quiet_data" in cmd:
            self.quiet_data = bool(cmd["quiet_data"])
        return False

    def note_proxy_package(self, oid, ev):
        """Keeps a running total of each response; False: the event is not
        emitted (response data in quiet mode)."""
        fields = ev.get("fields", {})
        key = (oid, fields.get("request"))
        if ev["name"] == "response_data":
            data = bytes.fromhex(fields.get("data", ""))
            entry = self.proxy_responses.setdefault(key, [0, hashlib.sha256()])
            entry[0] += len(data)
            entry[1].update(data)
            return not self.quiet_data
        if ev["name"] == "end_response":
            entry = self.proxy_responses.pop(key, [0, hashlib.sha256()])
            self.emit({"event": "fetch_response", "conn": self.conn_id, "id": oid,
                       "request": fields.get("request"), "code": fields.get("code"),
                       "bytes": entry[0], "sha256": entry[1].hexdigest()})
        return True

    # ------------------------------------------------------------ the fetch origin

    def cmd_origin(self, cmd):
        size = int(cmd.get("size", 1 << 20))
        if size < 0:
            raise CommandError(f"origin size {size}")
        if self.origin is None:
            self.origin = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.origin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.origin.bind(("127.0.0.1", 0))
            self.origin.listen(256)
            read_end, self.origin_wake = os.pipe()
            os.set_blocking(read_end, False)
            self.sel.register(read_end, selectors.EVENT_READ, "origin_events")
            threading.Thread(target=self.origin_accept, daemon=True).start()
        self.origin_size = size
        self.emit({"event": "origin", "port": self.origin.getsockname()[1]})
        return False

    def origin_accept(self):
        while True:
            try:
                conn, _ = self.origin.accept()
            except OSError:
                return
            threading.Thread(target=self.origin_serve, args=(conn, self.origin_size), daemon=True).start()

    def origin_serve(self, conn, size):
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                piece = conn.recv(65536)
                if not piece:
                    return
                head += piece
            line = head.split(b"\r\n", 1)[0].split(b" ")
            path = line[1].decode("latin-1") if len(line) > 1 else ""
            block = random.Random(path).randbytes(min(size, 1 << 20) or 1)
            digest = hashlib.sha256()
            out = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size
            digest.update(out)
            conn.sendall(out)
            sent = len(out)
            left = size
            while left > 0:
                part = block[:min(left, len(block))]
                conn.sendall(part)
                digest.update(part)
                left -= len(part)
                sent += len(part)
            with self.origin_lock:
                self.origin_events.append({"event": "origin_sent", "path": path, "bytes": sent,
                                           "sha256": digest.hexdigest()})
            os.write(self.origin_wake, b"x")
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
        except OSError:
            pass
        finally:
            conn.close()

    def on_origin_events(self, *_):
        for key in list(self.sel.get_map().values()):
            if key.data == "origin_events":
                try:
                    os.read(key.fd, 4096)
                except BlockingIOError:
                    pass
        with self.origin_lock:
            events, self.origin_events = self.origin_events, []
        for ev in events:
            self.emit(ev)

    def cmd_reset_session(self, cmd):
        self.reset_session()
        return False

    def cmd_report(self, cmd):
        objects = []
        for oid in sorted(self.objects):
            o = self.objects[oid]
            attrs = sorted(o["attributes"].values(), key=pw.attribute_sort_key)
            objects.append(dict(o, attributes=attrs))
        rep = {
            "event": "report",
            "connected": self.conn is not None,
            "connections": self.conn_id,
            "objects": objects,
            "session": {
                "next_seq": self.sender.next_seq,
                "last_received_seq": self.receiver.last_seq,
                "announced_ack": self.announced_ack,
                "unacked": [p[0] for p in self.sender.unacked],
                "partial_messages": self.receiver.pending_partials(),
                "inflate_pending": {c: len(i.pending) for c, i in self.decoder.inflaters.items()},
                "compression": self.compression,
                "acks": self.ack_mode,
            },
            "counters": dict(self.counters),
            "protocol_errors": self.errors,
            "handshake": {"session_id": self.session_id.hex(), "alive": self.session_alive,
                          "last_request": self.last_handshake,
                          "tls_handshakes": self.tls_handshakes},
        }
        if cmd.get("messages"):
            rep["messages"] = self.messages
        self.emit(rep)
        return False

    def cmd_quit(self, cmd):
        self.exit_reason = "quit"
        return False

    def cmd_display_video(self, cmd):
        oid = cmd["id"]
        width, height, alpha, payloads = display_video_payloads(cmd)
        packages = display_packages(width, height, not alpha, cmd.get("full_screen", False), payloads,
                                    int(cmd.get("first_frame", 0)))
        for body in packages:
            self.queue_object_package(cmd, oid, body)
        self.emit({"event": "display_video", "id": oid, "width": width, "height": height,
                   "alpha": alpha, "frames": len(payloads),
                   "bytes": sum(len(p) for p in packages)})
        return True

    def cmd_display_audio(self, cmd):
        oid = cmd["id"]
        self.capture_displays.setdefault(oid, new_capture_state())
        packages = display_audio_packages(cmd)
        for body in packages:
            self.queue_object_package(cmd, oid, body)
        self.emit({"event": "display_audio", "id": oid, "stream": cmd.get("stream"),
                   "packets": len(packages) - 1, "bytes": sum(len(p) for p in packages)})
        return True

    def cmd_display_capture(self, cmd):
        """Switches the display's microphone and camera; with ack the peer
        acknowledges what the device sends as a host does."""
        oid = cmd["id"]
        state = self.capture_displays.setdefault(oid, new_capture_state())
        state["ack"] = bool(cmd.get("ack", True))
        for key, kind in (("camera", DISPLAY_CAMERA_ENABLE), ("mic", DISPLAY_MIC_ENABLE)):
            if key in cmd:
                self.queue_object_package(cmd, oid, struct.pack("<BB", kind, int(bool(cmd[key]))))
        return True

    def cmd_display_capture_report(self, cmd):
        oid = cmd["id"]
        self.emit(dict({"event": "display_capture_report", "id": oid},
                       **capture_report(self.capture_displays.get(oid, new_capture_state()))))
        return False

    def on_display_capture_package(self, oid, body):
        state = self.capture_displays[oid]
        for kind, answer in note_capture_package(state, body):
            if state["ack"] and answer is not None:
                priority = self.own_priorities.get(oid, 16)
                self.scheduler.push(pw.OutMessage(priority, pw.encode_message(
                    {"kind": 2, "id": oid, "hex": answer.hex()})))
    # ------------------------------------------------------------ plug-in file uploads

    def cmd_file_chooser(self, cmd):
        oid = cmd["id"]
        body = (b"\x07" + bytes([1 if cmd.get("multiple") else 0]) +
                pw.encode_value({"t": "str", "v": cmd.get("accept", "")}))
        return self.queue_object_package(cmd, oid, body)

    def plugin_file_transfer(self, m):
        """Takes the files the engine uploads to this plug-in host."""
        kind, oid = m["kind"], m["id"]
        transfers = self.__dict__.setdefault("file_transfers", {})
        if kind == 3:
            attrs = {rec.get("key"): rec.get("value") or {} for rec in m.get("attributes", [])}
            if attrs.get(-1) != {"t": "str", "v": "PrFileTransfer"}:
                return
            transfers[oid] = {"name": attrs.get(0, {}).get("v", ""), "total": attrs.get(1, {}).get("v"),
                              "data": bytearray(), "blocks": 0, "priority": m["priority"]}
            self.emit({"event": "file_transfer", "id": oid, "name": transfers[oid]["name"],
                       "total": transfers[oid]["total"]})
        elif kind in (2, 18) and oid in transfers:
            t = transfers[oid]
            body = bytes.fromhex(m["data_hex"])
            if body[:1] == b"\x00":
                t["data"] += body[1:]
                t["blocks"] += 1
                self.emit({"event": "file_block", "id": oid, "size": len(body) - 1, "received": len(t["data"])})
                self.cmd_set({"id": oid, "priority": t["priority"],
                              "attributes": {"3": {"t": "i64", "v": len(t["data"])}}})
            elif body[:1] == b"\x01":
                stored = f"upload-{sum(1 for x in transfers.values() if x.get('stored')) + 1}"
                t["stored"] = stored
                self.emit({"event": "file_received", "id": oid, "name": t["name"], "size": len(t["data"]),
                           "blocks": t["blocks"], "sha256": hashlib.sha256(bytes(t["data"])).hexdigest(),
                           "stored": stored})
                self.cmd_package({"id": oid, "priority": t["priority"],
                                  "hex": (b"\x02" + pw.encode_value({"t": "str", "v": stored})).hex()})

    # ------------------------------------------------------------ page uploads

    def cmd_upload_store(self, cmd):
        self.upload_store = {"accept": bool(cmd.get("accept", True)), "reason": int(cmd.get("reason", 0)),
                             "message": str(cmd.get("message", "")), "ack": bool(cmd.get("ack", True))}
        return False

    def serve_upload(self, oid, ev):
        """The server's side of an upload stream (upload_store): type, size
        and name, acceptance, a running acknowledgement per chunk, the end."""
        if self.upload_store is None or "error" in ev:
            return
        up = self.uploads.setdefault(oid, {"mime_type": "", "declared_size": None, "name": None,
                                           "digest": hashlib.sha256(), "received": 0, "chunks": 0})
        name, fields = ev.get("name"), ev.get("fields") or {}
        priority = self.objects.get(oid, {}).get("priority")
        reply = {"id": oid, "type": "file_stream", "priority": 16 if priority is None else priority}
        if name == "mime_type":
            up["mime_type"] = fields.get("mime_type")
        elif name == "file_size":
            up["declared_size"] = fields.get("size")
        elif name == "start":
            up["name"] = fields.get("name")
            self.emit({"event": "upload_start", "conn": self.conn_id, "id": oid, "name": up["name"],
                       "mime_type": up["mime_type"], "size": up["declared_size"]})
            if self.upload_store["accept"]:
                self.cmd_store(dict(reply, kind="accepted"))
            else:
                self.cmd_store(dict(reply, kind="rejected", fields={
                    "reason": self.upload_store["reason"], "message": self.upload_store["message"]}))
        elif name == "data":
            data = ev.get("raw", b"")
            up["digest"].update(data)
            up["received"] += len(data)
            up["chunks"] += 1
            ack = self.upload_store["ack"]
            self.emit({"event": "upload_chunk", "conn": self.conn_id, "id": oid, "size": len(data),
                       "received": up["received"], "acknowledged": ack})
            if ack:
                self.cmd_store(dict(reply, kind="acknowledged", fields={"bytes": up["received"] & 0xFFFFFFFF}))
        elif name == "stop":
            self.emit({"event": "upload_received", "conn": self.conn_id, "id": oid, "name": up["name"],
                       "mime_type": up["mime_type"], "size": up["received"], "declared_size": up["declared_size"],
                       "chunks": up["chunks"], "sha256": up["digest"].hexdigest()})
        elif name == "abort":
            self.emit({"event": "upload_aborted", "conn": self.conn_id, "id": oid, "received": up["received"]})

    # ------------------------------------------------------------ page loads

    def answer_page_load(self, view_id, ev):
        """With --pages, a page view's load (view package 14, or its creation
        with an address) is answered
        with the bundled page of demo_page.py: its drawing objects, trace and
        patch, then a main frame of that view whose canvas is the page's
        graphics context, with its child frame. The page's objects exist once
        per server session, so only the first load of a session is answered;
        each load is reported as page_load {conn, id, url, answered,
        commands}."""
        fields = ev.get("fields") or {}
        url = fields.get("url")
        history = None
        if ev.get("name") == "restore_history":
            # The restored history's current entry is what loads.
            items = [item for item in fields.get("items") or [] if len(item) == 2]
            index = fields.get("index", 0)
            if not 0 <= index < len(items):
                self.emit({"event": "page_load", "conn": self.conn_id, "id": view_id, "url": None,
                           "answered": False, "commands": 0,
                           "error": "restored history index %s outside its %d entries" % (index, len(items))})
                return
            url = items[index][0]
            history = (items, index)
        answered = getattr(self, "page_session", None) != self.session_id
        commands = []
        if answered:
            import demo_page
            self.page_session = self.session_id
            commands = demo_page.peer_commands() + demo_page.frame_commands(view_id)
            if self.args.page_field_clear:
                commands.append(demo_page.clear_field_command())
            if self.args.page_events:
                commands += demo_page.load_commands(view_id, url or "", history)
            for cmd in commands:
                getattr(self, "cmd_" + cmd["cmd"])(cmd)
        self.emit({"event": "page_load", "conn": self.conn_id, "id": view_id, "url": url,
                   "answered": answered, "commands": len(commands)})

    # ------------------------------------------------------------ fast event port

    FAST_EVENT_KINDS = {0: "page_event", 1: "display_event", 2: "probe", 3: "probe_answer"}

    def fast_port(self):
        sock = getattr(self, "fast_sock", None)
        if sock is None:
            raise CommandError("no fast event port: send fast_events first")
        return sock

    def cmd_fast_events(self, cmd):
        self.fast_answer = bool(cmd.get("answer", True))
        if getattr(self, "fast_sock", None) is None:
            self.fast_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.fast_sock.bind(("127.0.0.1", 0))
            self.fast_sock.setblocking(False)
            self.fast_engine = None
            self.sel.register(self.fast_sock, selectors.EVENT_READ, "fast_events")
        self.emit({"event": "fast_events", "port": self.fast_sock.getsockname()[1]})
        return False

    def fast_target(self):
        if getattr(self, "fast_engine", None) is None:
            raise CommandError("the engine has sent no datagram yet")
        return self.fast_engine

    def cmd_fast_probe(self, cmd):
        sock = self.fast_port()
        datagram = struct.pack("<BII", 2, cmd.get("seq", 1) & 0xFFFFFFFF,
                               cmd.get("stamp", now_ms()) & 0xFFFFFFFF)
        sock.sendto(datagram, self.fast_target())
        return False

    def cmd_fast_send(self, cmd):
        data = bytes.fromhex(cmd["hex"])
        if cmd.get("stranger"):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                other.bind(("127.0.0.1", 0))
                other.sendto(data, self.fast_target())
        else:
            self.fast_port().sendto(data, self.fast_target())
        return False

    def on_fast_events_readable(self):
        try:
            data, sender = self.fast_sock.recvfrom(65536)
        except BlockingIOError:
            return
        received = now_ms()
        self.fast_engine = sender
        ev = {"event": "fast_datagram", "from": f"{sender[0]}:{sender[1]}", "size": len(data),
              "hex": data.hex()}
        ev.update(decode_fast_datagram(data))
        if ev.get("kind") == 2 and "error" not in ev and self.fast_answer:
            self.fast_sock.sendto(struct.pack("<BIII", 3, ev["seq"], ev["stamp"], received), sender)
            ev["answered"] = True
        if ev.get("kind") == 3 and "error" not in ev:
            ev["rtt"] = ((received - ev["probe_stamp"] + 0x80000000) & 0xFFFFFFFF) - 0x80000000
        self.emit(ev)


def decode_fast_datagram(data):
    """The fields of a fast event datagram: the kind byte, then for kinds 0
    and 1 a uint32 object id and the packed event as a tagged blob, for 2 a
    uint32 sequence and stamp, for 3 the sequence, the probe's stamp and the
    answerer's stamp; "error" names a datagram cut short, "trailing" counts
    bytes after the last field."""
    if not data:
        return {"kind": None, "error": "empty"}
    kind = data[0]
    doc = {"kind": kind, "name": Peer.FAST_EVENT_KINDS.get(kind)}
    off, end = 1, len(data)
    try:
        if kind in (0, 1):
            pw._need(data, off, 4, end, "object id")
            doc["object_id"] = pw.u32(data, off)
            value, off = pw.decode_value(data, off + 4, end)
            doc["packed"] = value.get("hex") if value["t"] == "blob" else None
        elif kind in (2, 3):
            names = ("seq", "stamp") if kind == 2 else ("seq", "probe_stamp", "answer_stamp")
            for name in names:
                pw._need(data, off, 4, end, name)
                doc[name] = pw.u32(data, off)
                off += 4
        else:
            off = end
    except pw.WireError as e:
        doc["error"] = e.reason
        return doc
    if off < end:
        doc["trailing"] = end - off
    return doc


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Rendering-server test peer (loopback only).")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--no-compression", action="store_true")
    ap.add_argument("--acks", choices=("auto", "piggyback", "withhold"), default="auto")
    ap.add_argument("--ack-delay-ms", type=float, default=5.0)
    ap.add_argument("--ack-carrier", choices=("dup", "alive"), default="dup")
    ap.add_argument("--timestamps", action="store_true")
    ap.add_argument("--session", choices=("resume", "new"), default="resume")
    ap.add_argument("--once", action="store_true")
    ap.add_argument("--max-record", type=int, default=pw.DEFAULT_MAX_RECORD)
    ap.add_argument("--handshake-bytes", type=int, default=0)
    ap.add_argument("--handshake-reply", default=None)
    ap.add_argument("--handshake", action="store_true")
    ap.add_argument("--expect-device-id", default=None)
    ap.add_argument("--expect-flags", type=lambda v: int(v, 0), default=None)
    ap.add_argument("--tls-cert", default=None)
    ap.add_argument("--tls-key", default=None)
    ap.add_argument("--plugin-host", action="store_true")
    ap.add_argument("--restart-tls", action="store_true")
    ap.add_argument("--expect-plugin-session", default=None)
    ap.add_argument("--pages", action="store_true",
                    help="answer the first page load of each session with the bundled page")
    ap.add_argument("--page-events", action="store_true",
                    help="with --pages, the answer also reports the load to the view "
                         "(loading, title, navigation, progress, history, loaded)")
    ap.add_argument("--page-field-clear", action="store_true",
                    help="with --pages, a patch after the page clears its text field's place")
    args = ap.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # Backstop: the process ends even if something below blocks.
    signal.alarm(int(args.timeout) + 5)
    Peer(args).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
