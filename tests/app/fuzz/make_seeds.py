#!/usr/bin/python3
"""Writes seed inputs of the device input fuzzer into <dir>/DeviceInputFuzzer:
packed input events (first byte even) and device messages (first byte odd,
which also chooses the block split), the messages made by the test peer's
device codec."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'testing', 'peers'))
import protocol_wire as pw  # noqa: E402


def event(type_byte, body, form=0xF2):
    return bytes([form]) + struct.pack('<IBId', 7, type_byte, 0x2000, 1.5) + body


EVENTS = [
    event(10, struct.pack('<I', 0) + b'abc'),
    event(8, struct.pack('<iiiiffB', 1, 2, 3, 4, -1.0, 1.0, 0)),
    event(4, struct.pack('<ii', 5, 6), form=0xF1),
    event(17, bytes([2]) + (bytes([0]) + struct.pack('<iiiii', 1, 2, 3, 4, 5)) * 2),
    event(11, b''),
]

MESSAGES = [
    pw.encode_device_package('client_info', {'info': {'hardware_model': 'iPhone7,1', 'client_type': 'halden',
                                                      'screen_width': 375, 'screen_height': 667}}),
    pw.encode_device_package('download_prompt', {'url': 'u', 'length': 5}),
    pw.encode_device_package('position', {'latitude': 1.0, 'text': 'x'}),
    pw.encode_device_package('server_log', {'tag': 't', 'line': 'l'}),
    pw.encode_device_package('console_message', {'level': 1, 'message': 'm', 'source': 's', 'line': 3}),
    pw.encode_device_package('auth_answer', {'accepted': True, 'user': 'u'}),
]


def main():
    out = os.path.join(sys.argv[1], 'DeviceInputFuzzer')
    os.makedirs(out, exist_ok=True)
    for i, e in enumerate(EVENTS):
        with open(os.path.join(out, f'event-{i}'), 'wb') as f:
            f.write(bytes([0]) + e)
    for i, m in enumerate(MESSAGES):
        with open(os.path.join(out, f'message-{i}'), 'wb') as f:
            f.write(bytes([1 + 2 * (i + 3)]) + m)


if __name__ == '__main__':
    main()
