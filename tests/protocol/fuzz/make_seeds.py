#!/usr/bin/python3
"""Writes the receive-path fuzzer's seed inputs into the directory given."""
import os
import struct
import sys
import zlib


def header(object_id, kind):
    return struct.pack('<IB', object_id, kind)


def attribute_int(key, value):
    return struct.pack('<BiBi', 0, key, 2, value)


def attribute_name(name, text):
    data = text.encode()
    return bytes([len(name)]) + name.encode() + bytes([11, len(data)]) + data


def attribute_fixed(key, index):
    """A numbered record with a null, int32, double or int64 value."""
    kind = index % 4
    if kind == 0:
        return struct.pack('<BiB', 0, key, 0)
    if kind == 1:
        return struct.pack('<BiBi', 0, key, 2, index)
    if kind == 2:
        return struct.pack('<BiBd', 0, key, 3, index / 4)
    return struct.pack('<BiBq', 0, key, 6, index << 33)


def long_attributes(object_id, kind, count):
    """A message of many records, every eighth one a named string."""
    body = header(object_id, kind) + (struct.pack('<i', 2) if kind == 3 else b'')
    for i in range(count):
        body += attribute_name('n%d' % i, 'v' * (i % 40)) if i % 8 == 7 else attribute_fixed(i - 50, i)
    return body


MESSAGES = [
    header(40, 3) + struct.pack('<i', 3) + attribute_int(-1, 1001) + attribute_name('url', 'about:blank'),
    header(40, 1) + attribute_int(7, 1) + attribute_name('title', 'x'),
    header(40, 2) + b'\x01payload',
    header(40, 18) + b'\x05' + struct.pack('<I', 1000) + b'\x80FVDO\x00' + b'\x02tagged',
    header(40, 4) + b'\x01',
    header(40, 6),
    header(40, 7),
    header(0, 240) + struct.pack('<I', 123456),
    header(0, 241) + struct.pack('<I', 123400),
    header(0, 254) + b'\x01',
    header(0, 255) + struct.pack('<i', -1100),
]


def channel_stream(messages):
    z = zlib.compressobj()
    out = b''
    for m in messages:
        out += z.compress(struct.pack('<I', len(m)) + m)
    return out + z.flush(zlib.Z_SYNC_FLUSH)


def deflated(data):
    z = zlib.compressobj()
    return z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)


def jumbo(channel, compressed, tags=None):
    if tags is None:
        return header(channel, 5) + compressed
    body = b''.join(bytes([e]) + struct.pack('<I', v) for e, v in tags) + b'\x00'
    return header(channel, 21) + body + compressed


def packets(messages_by_channel):
    out = b''
    sequence = 1
    for channel, message in messages_by_channel:
        at = 0
        while True:
            piece = message[at:at + 1335]
            last = at + len(piece) == len(message)
            word0 = (len(piece) + 8) | channel << 16 | (1 << 21 if last else 0) | 1 << 22 | 1 << 23
            out += struct.pack('<IHH', word0, sequence & 0xFFFF, 0) + piece
            sequence += 1
            at += len(piece)
            if last:
                break
    return out


def message_list(messages):
    return b''.join(struct.pack('<H', len(m)) + m for m in messages)


def main():
    target = sys.argv[1]
    os.makedirs(target, exist_ok=True)
    compressed = channel_stream(MESSAGES[:-1] + [header(41, 2) + bytes(range(256)) * 12])
    half = len(compressed) // 2
    seeds = {
        'plain-packets': b'\x00' + packets([(0, m) for m in MESSAGES[:-1]]),
        'jumbo-packets': b'\x00' + packets([(3, jumbo(3, compressed[:half])), (0, MESSAGES[7]),
                                            (3, jumbo(3, compressed[half:]))]),
        'jumbo-tags': b'\x01' + message_list([jumbo(5, compressed, [(4, 77), (128, 9)])]),
        'message-list': b'\x01' + message_list(MESSAGES),
        'no-compression': b'\x02' + packets([(12, m) for m in MESSAGES]),
        'large-package': b'\x00' + packets([(25, header(9, 2) + bytes(4000)), (0, MESSAGES[8])]),
        # Large compression ratios: a few kilobytes that unfold to megabytes.
        'ratio-zeros': b'\x01' + message_list([jumbo(3, deflated(bytes(8 << 20)))]),
        'ratio-records': b'\x01' + message_list([jumbo(4, channel_stream([header(7, 6)] * 20000))]),
        'ratio-long-record': b'\x01' + message_list([
            jumbo(5, deflated(struct.pack('<I', 60 << 20) + header(9, 2) + bytes(16 << 20))),
            jumbo(6, deflated(struct.pack('<I', 60 << 20) + header(9, 2) + bytes(16 << 20)))]),
        'long-attributes': b'\x00' + packets([(2, long_attributes(42, 1, 150)), (2, long_attributes(43, 3, 70))]),
        'long-attributes-jumbo': b'\x01' + message_list([
            jumbo(2, channel_stream([long_attributes(44, 3, 60), long_attributes(44, 1, 200)]))]),
        'ratio-packets': b'\x00' + packets([(7, jumbo(7, channel_stream([header(8, 1) + attribute_int(1, 0)] * 20000))),
                                            (0, MESSAGES[7])]),
    }
    for name, data in seeds.items():
        with open(os.path.join(target, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
