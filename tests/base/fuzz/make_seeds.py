#!/usr/bin/python3
"""Writes seed inputs of the parser fuzzers, one directory per fuzzer, into
the directory given: PackValueFuzzer, HttpHeadFuzzer, UrlFuzzer and
ChunkedBodyFuzzer."""
import os
import struct
import sys

# Tagged values: type byte, then the payload (see base/encoding/PackValue).
PACK_VALUES = [
    b'\x00',
    b'\x02' + struct.pack('<i', -5),
    b'\x03' + struct.pack('<d', 1.5),
    b'\x06' + struct.pack('<q', 1 << 40),
    b'\x0b\x03abc',
    b'\x01' + struct.pack('<I', 2) + b'hi',
    b'\x0e\x02xy',
    b'\x0f\x03\x00\x0b\x01z\x0f\x01\x02' + struct.pack('<i', 9),
    b'\x05' + struct.pack('<I', 0xffffffff) + b'\x00',
]

HEADS = [
    b'\x00HTTP/1.1 200 OK\r\nX-Host: 127.0.0.1:443\r\nTransfer-Encoding: chunked\r\n\r\n',
    b'\x00HTTP/1.1 407 Proxy Authentication Required\r\n'
    b'Proxy-Authenticate: Basic realm="proxy"\r\n'
    b'Proxy-Authenticate: Digest realm="tunnel", nonce="abc", qop="auth,auth-int", '
    b'algorithm=MD5-sess, opaque="xyz"\r\n\r\n',
    b'\x00HTTP/1.0 302 Found\r\nLocation: http://example.test/\r\n continued\r\n\r\n',
    b'\x01GET /path?q=1#frag HTTP/1.1\r\nHost: example.test\r\n\r\n',
    b'\x01CONNECT host:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n',
]

URLS = [
    b'https://example.test:8443/tunnel/down?sid=42&seq=7&flag',
    b'://a/b',
    b'http://u:pw@[2001:db8::1]:443/p?x=%41+b',
    b'[2001:db8::1]:443',
    b'host.example:65535',
    b'a%zz%4',
]

CHUNKED = [
    b'\x01\x07' + b'5\r\nhello\r\n0\r\n\r\n3;ext=1\r\nabc\r\n',
    b'\x01\x01' + b' 0000000A\r\n0123456789\r\n',
    b'\x00\x10' + b'HTTP/1.1 200 OK\r\nX-Host: [::1]:9\r\n\r\nplain body bytes',
    b'\x00\x03' + b'HTTP/1.1 500 No\r\nContent-Length: 0\r\n\r\n',
    b'\x01\x05' + b'ffffffff\r\nab',
]


def write(directory, name, seeds):
    path = os.path.join(directory, name)
    os.makedirs(path, exist_ok=True)
    for index, seed in enumerate(seeds):
        with open(os.path.join(path, 'seed-%02d' % index), 'wb') as out:
            out.write(seed)


def main():
    directory = sys.argv[1]
    write(directory, 'PackValueFuzzer', PACK_VALUES)
    write(directory, 'HttpHeadFuzzer', HEADS)
    write(directory, 'UrlFuzzer', URLS)
    write(directory, 'ChunkedBodyFuzzer', CHUNKED)


if __name__ == '__main__':
    main()
