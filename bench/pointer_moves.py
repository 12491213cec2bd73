#!/usr/bin/env python3
"""Moves the pointer of the X display in $DISPLAY every 20 ms, as a user's hand would, through
XTest, and appends each move to a log as "SEQ EPOCH_MS": its number and when it was sent. Each
move goes to a point of its own, SEQ encoded in its screen position (see position()), so a page
that notes the positions of the mouse moves it handles and when can tell how long each move
waited for it; moves sent while the page is busy arrive coalesced into the latest.

    pointer_moves.py LOG_PATH          (runs until killed)
"""
import ctypes
import sys
import time

INTERVAL_S = 0.02
# The moves stay over the window's sidebar, away from the mail's frame, whose document
# would get them instead of the page's.
LEFT, WIDTH, TOP, HEIGHT = 20, 200, 200, 400


def position(seq):
    return LEFT + seq % WIDTH, TOP + (seq // WIDTH) % HEIGHT


def main():
    x11 = ctypes.CDLL("libX11.so.6")
    xtest = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    xtest.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        raise SystemExit("cannot open the X display")
    with open(sys.argv[1], "a", buffering=1) as log:
        seq = 0
        while True:
            x, y = position(seq)
            xtest.XTestFakeMotionEvent(display, -1, x, y, 0)
            x11.XFlush(display)
            log.write(f"{seq} {time.time() * 1000:.1f}\n")
            seq += 1
            time.sleep(INTERVAL_S)


if __name__ == "__main__":
    main()
