#!/usr/bin/python3
"""Writes the transparent video packet fuzzer's seeds (block-size byte + packet)
into the directory given: packets of real VP8 frames made by vpxenc."""
import os
import struct
import subprocess
import sys
import tempfile


def vp8_frames(w, h, n, seed):
    data = bytearray()
    for i in range(n):
        data += bytes(((x * 3 + y + i * 9 + seed) & 255) for y in range(h) for x in range(w))
        data += bytes(((x + seed) & 255) for y in range(h // 2) for x in range(w // 2)) * 2
    with tempfile.TemporaryDirectory() as d:
        src, ivf = os.path.join(d, 'in.yuv'), os.path.join(d, 'out.ivf')
        with open(src, 'wb') as f:
            f.write(data)
        subprocess.run(['vpxenc', '--codec=vp8', '--i420', '-w', str(w), '-h', str(h),
                        '--limit=%d' % n, '--ivf', '-q', '-o', ivf, src], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ivf_bytes = open(ivf, 'rb').read()
    frames = []
    pos = struct.unpack_from('<H', ivf_bytes, 6)[0]
    while pos + 12 <= len(ivf_bytes):
        size = struct.unpack_from('<I', ivf_bytes, pos)[0]
        frames.append(ivf_bytes[pos + 12:pos + 12 + size])
        pos += 12 + size
    return frames


def record(tag, frame):
    return bytes([tag]) + struct.pack('<I', len(frame)) + frame


def main(out):
    os.makedirs(out, exist_ok=True)
    color = vp8_frames(32, 16, 2, 1)
    alpha = vp8_frames(32, 16, 2, 7)
    end = b'\xfe'
    seeds = {
        'both': b'\x3f' + record(1, color[0]) + record(2, alpha[0]) + end,
        'alpha_first': b'\x07' + record(2, alpha[0]) + record(1, color[0]) + end,
        'color_only': b'\x00' + record(1, color[0]) + end,
        'two_color': b'\x10' + record(1, color[0]) + record(1, color[1]) + end,
        'no_end': b'\x05' + record(1, color[0]),
        'empty': b'\x01' + end,
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main(sys.argv[1])
