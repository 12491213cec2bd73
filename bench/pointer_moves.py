#!/usr/bin/env python3
"""The hand on the pointer of the X display in $DISPLAY, through XTest.

    pointer_moves.py LOG_PATH                          (runs until killed)
    pointer_moves.py --click X Y                       (one left click there, then returns)
    pointer_moves.py --sweep LEFT TOP WIDTH HEIGHT S   (moves for S seconds, then returns)
    pointer_moves.py --drag X1 Y1 X2 Y2                (presses at X1 Y1, moves to X2 Y2, lets go)

With LOG_PATH it moves the pointer every 20 ms, and appends each move to the log as
"SEQ EPOCH_MS": its number and when it was sent. Each move goes to a point of its own, SEQ
encoded in its screen position (see position()), so a page that notes the positions of the
mouse moves it handles and when can tell how long each move waited for it; moves sent while
the page is busy arrive coalesced into the latest.

--sweep moves it as a hand crossing a list does: every 20 ms, up and down the rectangle at
about 300 pixels a second, drifting sideways, so it passes over rows and their buttons.
"""
import ctypes
import sys
import time

INTERVAL_S = 0.02
# The moves stay over the window's sidebar, away from the mail's frame, whose document
# would get them instead of the page's.
LEFT, WIDTH, TOP, HEIGHT = 20, 200, 200, 400
SWEEP_STEP_PX = 6


def position(seq):
    return LEFT + seq % WIDTH, TOP + (seq // WIDTH) % HEIGHT


def sweep_position(seq, left, top, width, height):
    down = (seq * SWEEP_STEP_PX) % (2 * height)
    return left + (seq * 2) % width, top + (down if down < height else 2 * height - down)


class Pointer:
    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtest = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.xtest.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("cannot open the X display")

    def move(self, x, y):
        self.xtest.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)

    def button(self, pressed):
        self.xtest.XTestFakeButtonEvent(self.display, 1, pressed, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.05)

    def click(self, x, y):
        self.move(x, y)
        time.sleep(0.05)
        for pressed in (1, 0):
            self.button(pressed)

    def drag(self, x1, y1, x2, y2, steps=10):
        self.move(x1, y1)
        time.sleep(0.05)
        self.button(1)
        for step in range(1, steps + 1):
            self.move(x1 + (x2 - x1) * step // steps, y1 + (y2 - y1) * step // steps)
            time.sleep(INTERVAL_S)
        self.button(0)


def main():
    pointer = Pointer()
    if sys.argv[1] == "--click":
        pointer.click(int(sys.argv[2]), int(sys.argv[3]))
        return
    if sys.argv[1] == "--drag":
        pointer.drag(*(int(v) for v in sys.argv[2:6]))
        return
    if sys.argv[1] == "--sweep":
        left, top, width, height = (int(v) for v in sys.argv[2:6])
        end = time.monotonic() + float(sys.argv[6])
        seq = 0
        while time.monotonic() < end:
            pointer.move(*sweep_position(seq, left, top, width, height))
            seq += 1
            time.sleep(INTERVAL_S)
        return
    with open(sys.argv[1], "a", buffering=1) as log:
        seq = 0
        while True:
            pointer.move(*position(seq))
            log.write(f"{seq} {time.time() * 1000:.1f}\n")
            seq += 1
            time.sleep(INTERVAL_S)


if __name__ == "__main__":
    main()
