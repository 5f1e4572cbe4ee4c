#!/usr/bin/python3
"""Writes the seed inputs of LocalMediaUrlFuzzer into <directory>/LocalMediaUrlFuzzer:
a flag byte, then the upstream URL, the cookie text and the extra-header text
separated by newlines."""
import os
import sys

SEEDS = [
    b'\x00https://192.0.2.10/v/clip.mp4?id=7\nlang=en gb\n',
    b'\x01http://media.example:81/a/b.mp4?a=1&b&&c=\nsid=1; x=%2B\nReferer: http://s/\r\nX-A:\t1',
    b'\x00http://h/' + b'a' * 240 + b'?q=' + b'b' * 40 + b'\nk=v\n',
    b'\x00/watch=h/p?__cookie__=a%3D1&__cookie__=b&__secure__=1&__secure__=0\n\n',
    b'\x00/watch_encodedUrl?key=abc&key=0\n\nX-STK-Auth: forged\r\nx-stk-auth: again',
    b'\x01ftp://h/p\n\n',
]


def main():
    path = os.path.join(sys.argv[1], 'LocalMediaUrlFuzzer')
    os.makedirs(path, exist_ok=True)
    for index, seed in enumerate(SEEDS):
        with open(os.path.join(path, 'seed-%02d' % index), 'wb') as out:
            out.write(seed)


if __name__ == '__main__':
    main()
