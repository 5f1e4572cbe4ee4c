#!/usr/bin/python3
"""Writes seed inputs of SyncInputFuzzer into <dir>/SyncInputFuzzer: a mode
byte (0 snapshot, 1 position, 2 patch) and its text."""
import os
import sys

SEEDS = [
    b'\x00{"id": "root", "type": "folder", "children": [{"id": "a", "type": "url", "url": "http://a/"}]}',
    b'\x00[]',
    b'\x00{"id": 1, "children": [[], {"x": "\\u00e9"}]}',
    b'\x01OTk5OQAABAA=',
    b'\x01AAAA',
    b'\x02The quick brown fox\x00@@ -7,13 +7,11 @@\n ick \n-brown\n+red\n  fox\n',
    b'\x02abc\x00@@ -1,3 +1,4 @@\n %F0%9F%98%80ab\n-c\n+d\n',
    b'\x02abcdefghijklmnopqrst\x00@@ -1,20 +1,3 @@\n-abcdefghijklmnopqrst\n+abc\n',
]


def main():
    out = os.path.join(sys.argv[1], 'SyncInputFuzzer')
    os.makedirs(out, exist_ok=True)
    for i, seed in enumerate(SEEDS):
        with open(os.path.join(out, 'seed%02d' % i), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main()
