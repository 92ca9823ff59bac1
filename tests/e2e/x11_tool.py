#!/usr/bin/python3
"""Small X11 client actions for the end-to-end tests, over libX11 with ctypes (no extra Python packages).

  x11_tool.py close WINDOW_ID     ask the window to close, as a window manager's close button does
                                  (a WM_DELETE_WINDOW client message)
  x11_tool.py grab KEY...         grab Control+Alt+KEY on the root window for each KEY (also with NumLock and
                                  CapsLock), print "grabbed" and hold the grabs until standard input closes
"""

import ctypes
import sys

CLIENT_MESSAGE = 33
CONTROL_MASK = 1 << 2
MOD1_MASK = 1 << 3
MOD2_MASK = 1 << 4
LOCK_MASK = 1 << 1
GRAB_MODE_ASYNC = 1

x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def open_display():
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("x11_tool: cannot open the display")
    return display


def close(window):
    display = open_display()
    event = XEvent()
    event.xclient.type = CLIENT_MESSAGE
    event.xclient.window = window
    event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x.XSync(display, 0)
    x.XCloseDisplay(display)


def grab(keys):
    display = open_display()
    root = x.XDefaultRootWindow(display)
    for key in keys:
        keycode = x.XKeysymToKeycode(display, x.XStringToKeysym(key.encode()))
        for lock in (0, MOD2_MASK, LOCK_MASK, MOD2_MASK | LOCK_MASK):
            x.XGrabKey(display, keycode, CONTROL_MASK | MOD1_MASK | lock, root, 0, GRAB_MODE_ASYNC,
                       GRAB_MODE_ASYNC)
    x.XSync(display, 0)
    print("grabbed", flush=True)
    sys.stdin.read()
    x.XCloseDisplay(display)


if __name__ == "__main__":
    if sys.argv[1] == "close":
        close(int(sys.argv[2], 0))
    elif sys.argv[1] == "grab":
        grab(sys.argv[2:])
    else:
        sys.exit(f"x11_tool: unknown action {sys.argv[1]}")
