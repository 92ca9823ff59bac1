#!/usr/bin/python3
"""A Secret Service that never answers: owns org.freedesktop.secrets on the session bus and swallows every
method call sent to it, so each caller waits until its own time-out. Prints "ready" once it owns the name and
runs until its standard input closes.

  silent_secret_service.py
"""

import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

NAME = "org.freedesktop.secrets"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    calls = [0]

    def swallow(_connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage) and message.get_destination() in (
                NAME, bus.get_unique_name()):
            calls[0] += 1
            return dbus.lowlevel.HANDLER_RESULT_HANDLED  # and never reply
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.add_message_filter(swallow)
    if bus.request_name(NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("name taken", flush=True)
        return 1
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, lambda *_: (loop.quit(), False)[1])
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
