#!/usr/bin/python3
"""Writes seed inputs of the font-data fuzzer into <dir>/FontDataFuzzer.
A seed with an odd first byte carries the records of a glyph cache file
(the fuzzer makes the header); an even first byte makes the whole seed the
file. Every seed is also walked as a glyph outline.

Outline: elements of a kind byte (0 move, 1 line, 2 quadratic, 3 cubic,
4 close) and little-endian float x, y pairs. Cache file: "RBFC02", the file
length (32 bits), then per font a 16-byte key, a 16-bit glyph count and per
glyph its id, a 16-bit outline length and the outline; little-endian."""
import os
import struct
import sys


def element(kind, *points):
    return bytes([kind]) + b''.join(struct.pack('<ff', x, y) for x, y in points)


SQUARE = (element(0, (0, 0)) + element(1, (10, 0)) + element(1, (10, 10)) + element(2, (5, 15), (0, 10)) +
          element(3, (-1, 8), (-1, 2), (0, 0)) + element(4))
UNKNOWN = b'\x07\x08\x09' + element(0, (1, 2)) + b'\xff'
CUT = element(0, (3, 4)) + element(3, (1, 1), (2, 2))[:13]


def glyph(gid, outline):
    return struct.pack('<HH', gid, len(outline)) + outline


def record(key, *glyphs):
    return key + struct.pack('<H', len(glyphs)) + b''.join(glyphs)


def cache_file(records):
    return b'RBFC02' + struct.pack('<I', 10 + len(records)) + records


KEY = bytes(range(16))
KEY2 = bytes(range(0xF0, 0x100))
TWO = record(KEY, glyph(2, element(0, (0, 0))), glyph(7, b'\x07\x08\x09'))

SEEDS = {
    'outline_square': b'\x00' + SQUARE,
    'outline_unknown': b'\x02' + UNKNOWN,
    'outline_cut': b'\x04' + CUT,
    'file_empty': cache_file(b''),
    'file_two_glyphs': cache_file(TWO),
    'file_length_off': b'RBFC02' + struct.pack('<I', 11 + len(TWO)) + TWO,
    'records_two_fonts': b'\x01' + TWO + record(KEY2, glyph(1, SQUARE)),
    'records_overlong': b'\x03' + record(KEY, struct.pack('<HH', 1, 400) + SQUARE),
    'records_empty_font': b'\x05' + record(KEY),
}

out = os.path.join(sys.argv[1], 'FontDataFuzzer')
os.makedirs(out, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
