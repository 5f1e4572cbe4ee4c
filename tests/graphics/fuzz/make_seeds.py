#!/usr/bin/python3
"""Writes the image decoders' fuzzer seeds (selector byte + file) into the directory given."""
import io
import os
import struct
import sys

from PIL import Image


def picture(mode, size, seed):
    im = Image.new('RGBA', size)
    im.putdata([((x * 40 + seed) & 255, (y * 50) & 255, (x * y) & 255, 255 if (x + y) % 3 else 90)
                for y in range(size[1]) for x in range(size[0])])
    if mode == 'P':
        return im.convert('RGB').quantize(16)
    return im.convert(mode)


def saved(im, fmt, **options):
    buf = io.BytesIO()
    im.save(buf, fmt, **options)
    return buf.getvalue()


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {}
    frames = [picture('P', (8, 6), s) for s in range(3)]
    seeds['gif_anim'] = b'\0' + saved(frames[0], 'GIF', save_all=True, append_images=frames[1:],
                                      duration=[30, 40, 50], loop=0, disposal=[1, 2, 3],
                                      transparency=0, optimize=False)
    seeds['gif_interlaced'] = b'\0' + saved(picture('P', (9, 9), 4), 'GIF', interlace=True)
    for mode in ('1', 'P', 'RGB', 'RGBA'):
        seeds['bmp_' + mode] = b'\1' + saved(picture(mode, (7, 5), 1), 'BMP')
    pal = b''.join(struct.pack('<BBBB', i, 255 - i, i // 2, 0) for i in range(16))
    rle8 = bytes([3, 1, 0, 3, 4, 5, 6, 0, 0, 0, 2, 1, 1, 0, 0, 2, 4, 0, 0, 1])
    info = struct.pack('<IiiHHIIiiII', 40, 6, 3, 1, 8, 1, len(rle8), 0, 0, 16, 0)
    seeds['bmp_rle8'] = b'\1' + b'BM' + struct.pack('<IHHI', 54 + 64 + len(rle8), 0, 0, 54 + 64) + info + pal + rle8
    core = struct.pack('<IHHHH', 12, 4, 2, 1, 24)
    seeds['bmp_os2'] = b'\1' + b'BM' + struct.pack('<IHHI', 26 + 24, 0, 0, 26) + core + bytes(range(24))
    seeds['ico_bmp'] = b'\2' + saved(picture('RGBA', (16, 16), 2), 'ICO', sizes=[(16, 16)], bitmap_format='bmp')
    seeds['ico_png'] = b'\2' + saved(picture('RGBA', (16, 16), 3), 'ICO', sizes=[(16, 16)])
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main(sys.argv[1])
