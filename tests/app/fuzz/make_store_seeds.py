#!/usr/bin/python3
"""Writes seed inputs of the store fuzzers into <dir>/<target>: for each of
CookieStorePackageFuzzer, PasswordStorePackageFuzzer,
DOMStoragePackageFuzzer, FileStreamPackageFuzzer and
RequestChannelPackageFuzzer every package kind of its store, made by the
test peer's store codec (first byte: where the package is cut); and for
StoreFileFuzzer a cookie file, a saved-login file and a DOM storage area
file (first byte modulo 3 chooses the file)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'testing', 'peers'))
import protocol_wire as pw  # noqa: E402

COOKIE = {"name": "a", "value": "1", "domain": "d.com", "path": "/", "time1": 17, "time2": 34,
          "expiry": 13644473600000000, "persistent": True}
FORM = {"key": "k", "text2": "https://a/", "password": "pw", "number": 7, "flag1": True}

PACKAGES = {
    "CookieStorePackageFuzzer": ("cookie_store", [
        ("add_cookie", {"cookie": COOKIE}), ("delete_cookie", {"cookie": COOKIE}),
        ("update_cookie", {"cookie": COOKIE}), ("load_cookies", {"cookies": [COOKIE, COOKIE]})]),
    "PasswordStorePackageFuzzer": ("password_store", [
        ("add_form", {"form": FORM}), ("get_form", {"key": "k"}), ("form_result", {"form": FORM}),
        ("load_forms", {"forms": [FORM]}), ("clear", {})]),
    "DOMStoragePackageFuzzer": ("dom_storage", [
        ("request_all_values", {}), ("all_values", {"records": {"k": "v", "x": None}}),
        ("commit_changes", {"clear": True, "records": {"k": "v"}}), ("remove_file", {})]),
    "FileStreamPackageFuzzer": ("file_stream", [
        ("mime_type", {"mime_type": "text/plain"}), ("file_size", {"size": 5}), ("accepted", {}),
        ("rejected", {"reason": 2, "message": "no"}), ("acknowledged", {"bytes": 5})]),
    "RequestChannelPackageFuzzer": ("RepProxy", [
        ("begin_request", {"request": 1, "protocol": "http", "host": "h", "port": 80}),
        ("request_data", {"request": 1, "data": "474554"}), ("end_request", {"request": 1, "code": 0}),
        ("begin_response", {"request": 1}), ("response_data", {"request": 1, "data": "6f6b"}),
        ("end_response", {"request": 1, "code": -1})]),
}


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def main():
    root = sys.argv[1]
    for target, (type_name, packages) in PACKAGES.items():
        out = os.path.join(root, target)
        os.makedirs(out, exist_ok=True)
        for i, (kind, fields) in enumerate(packages):
            write(os.path.join(out, f'{kind}-{i}'), bytes([3 + i]) + pw.encode_store_package(type_name, kind, fields))
    out = os.path.join(root, 'StoreFileFuzzer')
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, 'cookies'), bytes([0]) + pw._encode_store_field("cookies", [COOKIE, COOKIE]))
    write(os.path.join(out, 'password_forms'), bytes([1]) + pw._encode_store_field("forms", [FORM]))
    write(os.path.join(out, 'area'), bytes([2]) + pw._text("v1") + pw._encode_store_field("records", {"k": "v"}))


if __name__ == '__main__':
    main()
