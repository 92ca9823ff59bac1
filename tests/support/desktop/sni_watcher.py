#!/usr/bin/python3
"""A small StatusNotifierWatcher for tests, with a reader and clicker of the items' dbusmenu.

Owns org.kde.StatusNotifierWatcher on the session bus (unless --no-watcher) and answers one command a line on
standard input with one JSON line on standard output. It prints {"ready": true} once it owns the name.

  wait-item SECONDS      wait until an item is registered: {"ok": true, "items": [...]} or {"ok": false, ...}
  items                  the items registered and still on the bus, and every registration ever seen
  dump                   the first item's properties and its menu (top-level entries in order)
  ping                   one small property of the first item: {"ok": true, "status": ...} once the item's
                         owner has answered (it serves its properties from its main loop)
  click LABEL            send a "clicked" event to the first item's menu entry with that label (timestamp 0)
  click-at TIME LABEL    the same, with that X timestamp, as a panel passes the time of the user's click
  own-watcher            take the watcher name now (with --no-watcher at start)
  release-watcher        give the watcher name up again; registered items are forgotten
  quit                   end

Use /usr/bin/python3: it has python3-dbus and python3-gi.
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


def plain(value):
    """dbus-python values as plain JSON-able values (byte arrays as lists of ints)."""
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, "signature", None) == "y":
            return [int(b) for b in value]
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature, str)):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_change):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (service, path, owner)
        self.ever = []  # every registration, in order
        self.on_change = on_change

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        try:
            owner = self.bus.get_name_owner(name)
        except dbus.DBusException:
            owner = sender
        self.items = [i for i in self.items if i[0] != name]
        self.items.append((str(name), str(path), str(owner)))
        self.ever.append(f"{name}{path}")
        self.StatusNotifierItemRegistered(f"{name}{path}")
        self.on_change()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([f"{n}{p}" for n, p, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def owner_changed(self, name, old, new):
        if new:
            return
        gone = [i for i in self.items if i[0] == name or i[2] == name]
        if gone:
            self.items = [i for i in self.items if i not in gone]
            for n, p, _ in gone:
                self.StatusNotifierItemUnregistered(f"{n}{p}")


class Session:
    def __init__(self, own_watcher):
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        self.bus = dbus.SessionBus()
        self.loop = GLib.MainLoop()
        self.waiter = None
        self.watcher = Watcher(self.bus, self.changed)
        self.bus.add_signal_receiver(self.watcher.owner_changed, signal_name="NameOwnerChanged",
                                     dbus_interface="org.freedesktop.DBus", path="/org/freedesktop/DBus")
        self.name = None
        if own_watcher:
            self.own()

    def own(self):
        self.name = dbus.service.BusName(WATCHER, self.bus, do_not_queue=True)

    def release(self):
        if self.name is not None:
            self.bus.release_name(WATCHER)
            self.name = None
        self.watcher.items = []

    def reply(self, obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    def changed(self):
        if self.waiter is not None and self.watcher.items:
            GLib.source_remove(self.waiter)
            self.waiter = None
            self.reply({"ok": True, "items": self.item_names()})

    def item_names(self):
        return [f"{n}{p}" for n, p, _ in self.watcher.items]

    def first_item(self):
        if not self.watcher.items:
            raise RuntimeError("no item registered")
        name, path, _ = self.watcher.items[0]
        return self.bus.get_object(name, path, introspect=False)

    def menu(self, item):
        menu_path = item.Get(ITEM_IFACE, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        name = self.watcher.items[0][0]
        return self.bus.get_object(name, menu_path, introspect=False)

    def entries(self, menu):
        revision, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        out = []
        for child in layout[2]:
            cid, props, _children = child
            entry = {"id": int(cid)}
            entry.update(plain(props))
            out.append(entry)
        return int(revision), plain(layout[1]), out

    def command(self, line):
        words = line.strip().split(" ", 1)
        cmd, arg = words[0], (words[1] if len(words) > 1 else "")
        try:
            if cmd == "wait-item":
                if self.watcher.items:
                    self.reply({"ok": True, "items": self.item_names()})
                    return
                def timeout():
                    self.waiter = None
                    self.reply({"ok": False, "error": "no item registered in time"})
                    return False
                self.waiter = GLib.timeout_add(int(float(arg or "10") * 1000), timeout)
            elif cmd == "items":
                self.reply({"ok": True, "items": self.item_names(), "ever": self.watcher.ever})
            elif cmd == "dump":
                item = self.first_item()
                props = plain(item.GetAll(ITEM_IFACE, dbus_interface=dbus.PROPERTIES_IFACE))
                menu = self.menu(item)
                revision, root, entries = self.entries(menu)
                menu_props = plain(menu.GetAll(MENU_IFACE, dbus_interface=dbus.PROPERTIES_IFACE))
                self.reply({"ok": True, "properties": props, "menu": entries, "menu_root": root,
                            "menu_properties": menu_props, "revision": revision})
            elif cmd == "ping":
                item = self.first_item()
                status = item.Get(ITEM_IFACE, "Status", dbus_interface=dbus.PROPERTIES_IFACE, timeout=60)
                self.reply({"ok": True, "status": str(status)})
            elif cmd in ("click", "click-at"):
                timestamp = 0
                if cmd == "click-at":
                    time_text, arg = arg.split(" ", 1)
                    timestamp = int(time_text)
                item = self.first_item()
                menu = self.menu(item)
                _, _, entries = self.entries(menu)
                ids = [e["id"] for e in entries if e.get("label") == arg]
                if not ids:
                    raise RuntimeError(f"no menu entry labelled {arg!r}")
                try:
                    menu.Event(ids[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(timestamp),
                               dbus_interface=MENU_IFACE, timeout=10)
                    self.reply({"ok": True, "replied": True})
                except dbus.DBusException as e:
                    # A click that ends the program may take its reply with it.
                    self.reply({"ok": True, "replied": False, "error": str(e)})
            elif cmd == "own-watcher":
                self.own()
                self.reply({"ok": True})
            elif cmd == "release-watcher":
                self.release()
                self.reply({"ok": True})
            elif cmd == "quit":
                self.loop.quit()
            else:
                self.reply({"ok": False, "error": f"unknown command {cmd!r}"})
        except Exception as e:  # noqa: BLE001 - every failure goes back to the test as text
            self.reply({"ok": False, "error": str(e)})

    def run(self):
        def on_input(source, condition):
            line = sys.stdin.readline()
            if not line:
                self.loop.quit()
                return False
            if line.strip():
                self.command(line)
            return True

        GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)
        self.reply({"ready": True})
        self.loop.run()


if __name__ == "__main__":
    Session(own_watcher="--no-watcher" not in sys.argv[1:]).run()
