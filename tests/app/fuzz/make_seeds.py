#!/usr/bin/python3
"""Writes seed inputs of the device input fuzzer into <dir>/DeviceInputFuzzer:
packed input events (first byte even) and device messages (first byte odd,
which also chooses the block split), the messages made by the test peer's
device codec; and of the view and frame fuzzer into <dir>/ViewFrameFuzzer:
popup-menu blobs (first byte a multiple of 3), view packages (3k + 1) and
frame packages (3k + 2), made by the peer's view and frame codec."""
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


MENU = {"item_height": 20, "selected": 1, "multiple": True,
        "items": [{"type": 1, "action": 9, "enabled": True, "label": "One"},
                  {"type": 2, "action": 10, "checked": True, "label": ""}]}

VIEW_PACKAGES = [
    pw.encode_object_package("view", "show_popup_menu", {"menu": MENU, "bounds": [1, 2, 3, 4]}),
    pw.encode_object_package("view", "navigation_history", {"index": 1, "items": [["u", "t"], ["v", "s"]]}),
    pw.encode_object_package("view", "highlight", {"rect": [1, 2, 3, 4], "link": "l", "image_id": 5}),
    pw.encode_object_package("view", "soft_input", {"show": True, "rect": [0, 0, 9, 9]}),
    pw.encode_object_package("view", "viewport", {"initial_scale": 1.0, "user_scalable": 1.0}),
    pw.encode_object_package("view", "select_popup_items", {"indexes": [1, 3]}),
    pw.encode_object_package("view", "file_chooser_answer", {"ok": True, "paths": ["/a", "/b"]}),
    pw.encode_object_package("view", "show_caret", {"frame": 11, "rect": [1, 1, 2, 10]}),
]

FRAME_PACKAGES = [
    pw.encode_object_package("frame", "render_layer", {"layer": {"layer_id": 7, "rect": [1, 2, 3, 4],
                                                                 "paint_order": 2}}),
    pw.encode_object_package("frame", "both_viewports", {"server": [0, 0, 5, 5], "client_origin": [1, 1]}),
    pw.encode_object_package("frame", "save_form_data", {"items": ["a", "b"]}),
    pw.encode_object_package("frame", "transform", {"matrix": [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0,
                                                               5.0, 6.0, 0, 1.0]}),
    pw.encode_object_package("frame", "script_request", {"request": 0, "script": "1+1"}),
    pw.encode_object_package("frame", "script_answer", {"request": 9, "result": "2"}),
]


def write_view_frame(root):
    out = os.path.join(root, 'ViewFrameFuzzer')
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, 'popup-0'), 'wb') as f:
        f.write(bytes([0]) + pw.encode_popup(MENU))
    for i, p in enumerate(VIEW_PACKAGES):
        with open(os.path.join(out, f'view-{i}'), 'wb') as f:
            f.write(bytes([1 + 3 * (i + 2)]) + p)
    for i, p in enumerate(FRAME_PACKAGES):
        with open(os.path.join(out, f'frame-{i}'), 'wb') as f:
            f.write(bytes([2 + 3 * (i + 2)]) + p)


def main():
    out = os.path.join(sys.argv[1], 'DeviceInputFuzzer')
    os.makedirs(out, exist_ok=True)
    for i, e in enumerate(EVENTS):
        with open(os.path.join(out, f'event-{i}'), 'wb') as f:
            f.write(bytes([0]) + e)
    for i, m in enumerate(MESSAGES):
        with open(os.path.join(out, f'message-{i}'), 'wb') as f:
            f.write(bytes([1 + 2 * (i + 3)]) + m)
    write_view_frame(sys.argv[1])


if __name__ == '__main__':
    main()
