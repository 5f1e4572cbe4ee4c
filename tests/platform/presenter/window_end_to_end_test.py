#!/usr/bin/python3
"""The desktop window end to end on Xvfb, driven by xdotool.

The kit demo's window (--kit-window): a click on the alert's button and a
drag of the scroll view reach the kit in order; the window's pixels equal
the compositor's PNG of the same state (F9) within 2 per channel; closing
the window ends the run with status 0.

The run's page (--window, against the bundled rendering peer): the window
shows the page as --png draws it (within 2 per channel); a drag scrolls it,
which the server receives as the main frame's client viewport; a click on
the page's text field focuses it and typed letters reach the server as the
field's text; a Ctrl-drag zooms the page, which the server receives as a
narrower viewport; closing the window ends the session with its orderly
disconnect, which the server reports, and status 0.

Usage: window_end_to_end_test.py TALVO_DEMO. With TALVO_WINDOW_PNG set, the
page's screenshot is also written there."""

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
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x1300x24", "-nolisten", "tcp"],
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
        self.ended = False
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
            if self.ended:
                raise AssertionError("the program ended before %r; saw %r" % (pattern, self.seen))
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                self.ended = True
            else:
                self.seen.append(line)

    def all(self):
        """Every line up to the stream's end (waited for, bounded), also
        those no wait_for asked for: what a program said as it ended."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while not self.ended:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                self.ended = True
            else:
                self.seen.append(line)
        return self.seen


class Demo:
    """The demo with arguments on an X server (the software renderer, no
    Wayland), its output as Lines; xdotool drives that server. Killed at the
    end when it is still running."""

    def __init__(self, display, work, *arguments):
        self.env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software", SDL_VIDEODRIVER="x11")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.arguments = [DEMO, *arguments]
        self.work = work

    def __enter__(self):
        self.process = subprocess.Popen(self.arguments, cwd=self.work, env=self.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.out, self.err = Lines(self.process.stdout), Lines(self.process.stderr)
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if exc[0] is not None:
            # Whatever failed, what the program said goes with the failure.
            sys.stderr.write("talvo_demo %s:\n%s\n" % (" ".join(self.arguments[1:]), self.said()))
        self.process.stdout.close()
        self.process.stderr.close()

    def said(self):
        """The end of what the program wrote, once it ended: its last lines
        on stdout, then those on stderr (where a sanitizer reports)."""
        return "\n".join(["stdout:"] + self.out.all()[-40:] + ["stderr:"] + self.err.all()[-120:])

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=STEP_TIMEOUT,
                              capture_output=True, text=True).stdout

    def screenshot(self, window, shot):
        subprocess.run(["xwd", "-silent", "-id", window, "-out", shot], env=self.env, check=True,
                       timeout=STEP_TIMEOUT)
        return read_xwd(shot)


@unittest.skipUnless(all(shutil.which(p) for p in ("Xvfb", "xdotool", "xwd")), "needs Xvfb, xdotool and xwd")
class WindowEndToEndTest(unittest.TestCase):
    def test_clicks_drags_and_pixels_reach_the_kit_and_close_ends_the_run(self):
        with Xvfb() as xvfb, tempfile.TemporaryDirectory() as work, Demo(xvfb.display, work, "--kit-window") as demo:
            out, err, xdotool = demo.out, demo.err, demo.xdotool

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
                    actual = demo.screenshot(window, shot)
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

            close_window(xvfb.display, int(window))
            status = demo.process.wait(timeout=STEP_TIMEOUT)
            self.assertEqual(status, 0, "the demo's exit status (what it said is printed below)")
            out.wait_for(r"closed; the application terminated")

    def test_the_page_shows_as_drawn_scrolls_on_the_server_and_close_disconnects_in_order(self):
        with Xvfb() as xvfb, tempfile.TemporaryDirectory() as work:
            page = os.path.join(work, "page.png")
            # Zoom 2: the window's pixels are the device's (scale 2), as the
            # picture's.
            with Demo(xvfb.display, work, "--window", "--zoom", "2", "--png", page) as demo:
                out, err, xdotool = demo.out, demo.err, demo.xdotool

                out.wait_for(r"the session is quiet: .* into ")
                where = out.wait_for(r"talvo: window: the page at (\d+),(\d+)")
                window = xdotool("search", "--sync", "--name", "^Talvo$").split()[0]

                # The window shows the page as the picture has it; the first
                # refreshes may still be on their way.
                with Image.open(page) as png:
                    expected = png.convert("RGB")
                shot = os.path.join(work, "window.xwd")
                worst = None
                deadline = time.monotonic() + STEP_TIMEOUT
                while time.monotonic() < deadline:
                    actual = demo.screenshot(window, shot)
                    self.assertEqual(actual.size, expected.size)
                    worst = max(high for _, high in ImageChops.difference(actual, expected).getextrema())
                    if worst <= 2:
                        break
                    time.sleep(0.2)
                if worst > 2 and os.environ.get("TALVO_UI_ARTIFACTS"):
                    actual.save(os.path.join(os.environ["TALVO_UI_ARTIFACTS"], "page-window-actual.png"))
                self.assertLessEqual(worst, 2, out.seen)
                if os.environ.get("TALVO_WINDOW_PNG"):
                    actual.save(os.environ["TALVO_WINDOW_PNG"])

                # A finger drags the page up by 160 points (320 pixels): the
                # server hears of the main frame's new viewport.
                x, y = int(where.group(1)), min(int(where.group(2)), 800)
                moves = ["mousemove", "--window", window, str(x), str(y), "mousedown", "1"]
                for step in range(1, 9):
                    moves += ["mousemove", "--window", window, str(x), str(y - 40 * step)]
                # Held still before the release: no flick, so the page rests
                # where the finger left it (the field's place below).
                xdotool(*moves, "sleep", "0.5", "mouseup", "1")
                scrolled = out.wait_for(r"server: frame \d+'s client viewport is now \[0,([1-9]\d*),")
                self.assertGreater(int(scrolled.group(1)), 100)

                # A click on the page's text field, where the drag moved it
                # (a page pixel is a point, two window pixels), focuses it
                # from the user's gesture, and each typed letter reaches the
                # server as the field's whole text with a rising revision.
                # (While the keyboard is up the viewport stays as it was, so
                # this comes after the drag.)
                field = out.wait_for(r"talvo: window: the page's text field at (\d+),(\d+)")
                fy = int(field.group(2)) - 2 * int(scrolled.group(1))
                self.assertGreater(fy, 0)
                xdotool("mousemove", "--window", window, field.group(1), str(fy), "click", "1")
                out.wait_for(r"server: the text field's focus is now true \(from a user gesture: true\)")
                xdotool("windowfocus", "--sync", window)
                xdotool("type", "--delay", "50", "hi")
                out.wait_for(r'server: the text field\'s text is now "h" \(text package, revision 1\)')
                out.wait_for(r'server: the text field\'s text is now "hi" \(text package, revision 2\)')

                close_window(xvfb.display, int(window))
                status = demo.process.wait(timeout=STEP_TIMEOUT)
                self.assertEqual(status, 0, "the demo's exit status (what it said is printed below)")
                out.wait_for(r"talvo: window: closed; the application terminated")
                out.wait_for(r"server: received the client's orderly disconnect")
                out.wait_for(r"session: disconnected cleanly")

    def test_a_ctrl_drag_zooms_the_page_and_the_server_receives_the_smaller_viewport(self):
        with Xvfb() as xvfb, tempfile.TemporaryDirectory() as work:
            with Demo(xvfb.display, work, "--window", "--zoom", "2") as demo:
                out, err, xdotool = demo.out, demo.err, demo.xdotool

                out.wait_for(r"talvo: window: the page at (\d+),(\d+)")
                window = xdotool("search", "--sync", "--name", "^Talvo$").split()[0]
                # Ctrl held through one quick drag to the right: two fingers
                # about the press point spread (from 80 to 280 points apart),
                # so the page zooms in and the server hears of a viewport
                # narrower than the page's 480 pixels. Pressed and released
                # within one refresh, the Ctrl must still count.
                xdotool("windowfocus", "--sync", window)
                moves = ["keydown", "ctrl", "mousemove", "--window", window, "200", "400", "mousedown", "1"]
                for step in range(1, 11):
                    moves += ["mousemove", "--window", window, str(200 + 20 * step), "400"]
                xdotool(*moves, "mouseup", "1", "keyup", "ctrl")
                zoomed = out.wait_for(r"server: frame \d+'s client viewport is now \[\d+,\d+,(?!480,)(\d+),")
                self.assertLess(int(zoomed.group(1)), 480)

                close_window(xvfb.display, int(window))
                status = demo.process.wait(timeout=STEP_TIMEOUT)
                self.assertEqual(status, 0, "the demo's exit status (what it said is printed below)")
                out.wait_for(r"server: received the client's orderly disconnect")


if __name__ == "__main__":
    DEMO = os.path.abspath(sys.argv.pop(1))
    unittest.main()
