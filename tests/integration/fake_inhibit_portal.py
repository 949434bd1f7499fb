"""A stand-in for the XDG desktop portal's Inhibit on the session bus that
DBUS_SESSION_BUS_ADDRESS names. It says on stdout what it was asked:

    ready
    inhibit window='' flags=5 reason=<text> handle=<request path>
    closed <request path>

With --silent it takes Inhibit calls and never answers them, as a hung portal
would."""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INHIBIT = "org.freedesktop.portal.Inhibit"
REQUEST = "org.freedesktop.portal.Request"


def say(text):
    print(text, flush=True)


class Request(dbus.service.Object):
    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        say("closed %s" % self.__dbus_object_path__)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, silent):
        super().__init__(bus, PATH)
        self.bus = bus
        self.silent = silent
        self.count = 0
        self.unanswered = []

    @dbus.service.method(INHIBIT, in_signature="sua{sv}", out_signature="o", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def Inhibit(self, window, flags, options, sender=None, reply=None, error=None):
        if self.silent:
            say("inhibit window=%r flags=%d reason=%s unanswered" % (str(window), flags, options.get("reason", "")))
            self.unanswered.append(reply)
            return
        self.count += 1
        # The portal's own shape: request/SENDER/TOKEN.
        handle = "%s/request/%s/larkspur%d" % (PATH, sender[1:].replace(".", "_"), self.count)
        Request(self.bus, handle)
        say("inhibit window=%r flags=%d reason=%s handle=%s" % (str(window), flags, options.get("reason", ""), handle))
        reply(dbus.ObjectPath(handle))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, "--silent" in sys.argv[1:])
    name = dbus.service.BusName(SERVICE, bus)
    say("ready")
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    main()
