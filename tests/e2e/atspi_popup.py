"""Waits for a process to pop up a menu and prints what a screen reader reads of it: each entry as
"role<TAB>name<TAB>x<TAB>y<TAB>width<TAB>height", screen coordinates, in the menu's order. A popup is not
among an application's windows over AT-SPI (Qt leaves it out), so it is caught as it is shown. Prints
"listening" first, once the registry takes the listener; nothing more when no menu comes within SECONDS.

Usage: atspi_popup.py PID SECONDS
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])

    def entries(menu):
        # Read a moment after it was shown: the entries' places are settled by the time it is drawn.
        try:
            for i in range(menu.get_child_count()):
                child = menu.get_child_at_index(i)
                if child is None:
                    continue
                box = child.get_extents(Atspi.CoordType.SCREEN)
                print("%s\t%s\t%d\t%d\t%d\t%d" % (child.get_role().value_nick, child.get_name() or "", box.x, box.y,
                                                  box.width, box.height))
        except GLib.Error:  # gone already
            pass
        sys.stdout.flush()
        Atspi.event_quit()
        return False

    def shown(event):
        try:
            source = event.source
            if event.detail1 and source.get_role() == Atspi.Role.POPUP_MENU and source.get_process_id() == pid:
                GLib.timeout_add(200, entries, source)
        except GLib.Error:
            pass

    listener = Atspi.EventListener.new(shown)
    listener.register("object:state-changed:showing")
    print("listening", flush=True)
    GLib.timeout_add(int(seconds * 1000), lambda: Atspi.event_quit() or False)
    Atspi.event_main()


if __name__ == "__main__":
    main()
