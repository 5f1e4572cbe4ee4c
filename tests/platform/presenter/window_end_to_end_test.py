#!/usr/bin/python3
"""The desktop window end to end: the kit demo's window on Xvfb, driven by
xdotool. A click on the alert's button and a drag of the scroll view reach
the kit in order; the window's pixels equal the compositor's PNG of the same
state (F9) within 2 per channel; closing the window ends the run with status
0. Usage: window_end_to_end_test.py TALVO_DEMO. With TALVO_WINDOW_PNG set,
the screenshot is also written there."""

import ctypes
import os
import queue
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from PIL import Image, ImageChops

DEMO = None
STEP_TIMEOUT = 60  # seconds for any one thing the test waits for


def read_xwd(path):
    """An xwd dump of a 24-bit TrueColor window as an RGB image."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = header[7], header[11], header[12], header[19]
    if bits_per_pixel != 32:
        raise ValueError("expected 32 bits per pixel, got %d" % bits_per_pixel)
    offset = header_size + ncolors * 12
    pixels = data[offset:offset + bytes_per_line * height]
    raw = "BGRX" if byte_order == 0 else "XRGB"
    return Image.frombuffer("RGBX", (width, height), pixels, "raw", raw, bytes_per_line, 1).convert("RGB")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(display, window):
    """Asks the window to close as a window manager's close button does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError("cannot open display " + display)
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.l[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


class Xvfb:
    """An X server on a free display number (it picks one itself)."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x1000x24", "-nolisten", "tcp"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + STEP_TIMEOUT
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_end], [], [], left)[0]:
                break
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.process.kill()
            self.process.wait()
            raise RuntimeError("Xvfb named no display")
        self.display = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Lines:
    """Lines of a stream, read on a thread, waited for with a time-out."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, pattern):
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            for line in self.seen:
                match = re.search(pattern, line)
                if match:
                    return match
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r; saw %r" % (pattern, self.seen))
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("the program ended before %r; saw %r" % (pattern, self.seen))
            self.seen.append(line)


@unittest.skipUnless(all(shutil.which(p) for p in ("Xvfb", "xdotool", "xwd")), "needs Xvfb, xdotool and xwd")
class WindowEndToEndTest(unittest.TestCase):
    def test_clicks_drags_and_pixels_reach_the_kit_and_close_ends_the_run(self):
        with Xvfb() as xvfb, tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, DISPLAY=xvfb.display, SDL_RENDER_DRIVER="software", SDL_VIDEODRIVER="x11")
            env.pop("WAYLAND_DISPLAY", None)
            demo = subprocess.Popen([DEMO, "--window"], cwd=work, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            try:
                out, err = Lines(demo.stdout), Lines(demo.stderr)

                def xdotool(*args):
                    return subprocess.run(["xdotool", *args], env=env, check=True, timeout=STEP_TIMEOUT,
                                          capture_output=True, text=True).stdout

                ok = out.wait_for(r'the alert\'s "OK" button at (\d+),(\d+)')
                scroll = out.wait_for(r"the scroll view at (\d+),(\d+)")
                window = xdotool("search", "--sync", "--name", "^Talvo$").split()[0]
                x, y = ok.group(1), ok.group(2)
                xdotool("mousemove", "--window", window, x, y, "click", "1")
                out.wait_for(r'tap on the alert\'s "OK" button')

                sx, sy = int(scroll.group(1)), int(scroll.group(2))
                moves = ["mousemove", "--window", window, str(sx), str(sy + 40), "mousedown", "1"]
                for step in range(1, 7):
                    moves += ["mousemove", "--window", window, str(sx), str(sy + 40 - 15 * step)]
                xdotool(*moves, "mouseup", "1")
                ended = out.wait_for(r"pan of the scroll view ended at offset (\d+)(, running on)?")
                if ended.group(2):
                    out.wait_for(r"the scroll view came to rest")

                # The kit saw the tap, then the pan, in order.
                said = [line for line in out.seen if "tap on" in line or "pan of" in line]
                self.assertEqual(len(said), 3, out.seen)
                self.assertIn("tap on", said[0])
                self.assertIn("began", said[1])
                self.assertIn("ended", said[2])
                self.assertGreater(int(ended.group(1)), 90)  # dragged down the page from where it stood

                # F9 saves the compositor's frame of the moment; the window
                # shows it by the next refresh. Tiles painted by the workers
                # may still arrive and change both, so this is done again,
                # a bounded number of times, until the two agree.
                shot = os.path.join(work, "window.xwd")
                worst = None
                for attempt in range(1, 21):
                    xdotool("key", "--window", window, "F9")
                    saved = err.wait_for(r"saved the frame to (talvo-frame-%d\.png)" % attempt)
                    with Image.open(os.path.join(work, saved.group(1))) as png:
                        expected = png.convert("RGB")
                    for _ in range(10):
                        subprocess.run(["xwd", "-silent", "-id", window, "-out", shot], env=env, check=True,
                                       timeout=STEP_TIMEOUT)
                        actual = read_xwd(shot)
                        self.assertEqual(actual.size, expected.size)
                        worst = max(high for _, high in ImageChops.difference(actual, expected).getextrema())
                        if worst <= 2:
                            break
                    if worst <= 2:
                        break
                if worst > 2 and os.environ.get("TALVO_UI_ARTIFACTS"):
                    actual.save(os.path.join(os.environ["TALVO_UI_ARTIFACTS"], "window-actual.png"))
                    expected.save(os.path.join(os.environ["TALVO_UI_ARTIFACTS"], "window-expected.png"))
                self.assertLessEqual(worst, 2, out.seen)
                if os.environ.get("TALVO_WINDOW_PNG"):
                    actual.save(os.environ["TALVO_WINDOW_PNG"])

                close_window(xvfb.display, int(window))
                status = demo.wait(timeout=STEP_TIMEOUT)
                self.assertEqual(status, 0, "\n".join(err.seen[-40:]))
                out.wait_for(r"closed; the application terminated")
            finally:
                if demo.poll() is None:
                    demo.kill()
                    demo.wait()
                demo.stdout.close()
                demo.stderr.close()


if __name__ == "__main__":
    DEMO = os.path.abspath(sys.argv.pop(1))
    unittest.main()
