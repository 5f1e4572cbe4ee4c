#!/usr/bin/python3
"""Writes seed inputs of DispatchReplyFuzzer into <dir>/DispatchReplyFuzzer:
dispatch replies and lines of the two dispatch-side files."""
import os
import sys

SEEDS = [
    b'10.0.0.1 10.0.0.2\nZEV_PDC=east;GD_DC=west\n',
    b'LBS_REFER\t10.0.0.1 10.0.0.2\n',
    b'LBS_REFER 10.0.0.1\n',
    b'0.0.0.0\n',
    b'10.0.0.1 0.0.0.1\n ZEV_PDC = east ;word;min_version=4.0\nthird',
    b'\n\n \t\nname.example 10.0.0.3\n',
    b'east\t120\nwest 80\n',
    b'10.5.0.1 east 1704067200000 1704067200007 33\n*10.5.1.1 west 1 2 33\n',
    b'10.6.0.1 A 1 2 32\n\n10.6.0.2 A 1 2 33\n',
]


def main():
    out = os.path.join(sys.argv[1], 'DispatchReplyFuzzer')
    os.makedirs(out, exist_ok=True)
    for i, seed in enumerate(SEEDS):
        with open(os.path.join(out, 'seed%02d' % i), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main()
