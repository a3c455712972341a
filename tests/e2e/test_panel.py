"""The program in a panel that Debian ships: xfce4-panel, its status tray alone at the right end of a
panel along the screen's bottom, as a task bar holds it. That tray is an XEmbed notification area and a
StatusNotifierItem host at once, and the program takes the second wherever that host is registered on the
program's session bus at its start; so the panel runs on a bus of its own for the first case and on the
program's for the second. Checked as a user meets it: the icon in the panel, the start balloon at the
icon (or, with the host, a desktop notification), a click on the icon for the window, and the icon's
menu, whose "退出" ends the program.

Usage: test_panel.py PROGRAM FIXTURE_TOOL
"""

import glob
import os
import subprocess
import sys
import time
import unittest

from Xlib import X
from Xlib.error import XError

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
TONES = {"first.flac": 523.25}
MENU = ["打开", "-", "关于", "-", "退出"]

# One panel along the bottom: a separator that takes the free room, then the status tray.
CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
"""


class XfcePanel:
    """xfce4-panel on the desktop `d`, with a home, XDG folders and settings daemon (xfconfd) of its own,
    on a session bus of its own when `own_bus`, else on the desktop's. Stopped with the desktop."""

    def __init__(self, d, own_bus):
        self._d = d
        home = os.path.join(d.dir, "panel")
        settings = os.path.join(home, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(settings)
        with open(os.path.join(settings, "xfce4-panel.xml"), "w", encoding="utf-8") as f:
            f.write(CONFIG)
        self.env = dict(d.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_CONFIG_DIRS=os.path.join(home, "system"), XDG_DATA_HOME=os.path.join(home, "data"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), NO_AT_BRIDGE="1")
        if own_bus:
            self.env["DBUS_SESSION_BUS_ADDRESS"] = d.new_bus()
        # Started here rather than by the bus on the panel's first call, which would leave it out of reach.
        d._spawn(glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")[:1], env=self.env)
        if subprocess.run(["gdbus", "wait", "--session", "--timeout", "15", "org.xfce.Xfconf"], env=self.env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            raise RuntimeError("xfconfd did not start")
        d._spawn(["xfce4-panel", "--disable-wm-check", "--sm-client-disable"], env=self.env)
        selection = d.x.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.x.get_default_screen())
        if not desktop.wait_for(lambda: d.x.get_selection_owner(selection) != X.NONE, 20):
            raise RuntimeError("the panel did not take the notification area")
        if not own_bus and not desktop.wait_for(self._hosting, 20, 0.2):
            raise RuntimeError("the panel did not register as a StatusNotifierItem host")

    def _watcher(self, name):
        return subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
             "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
             "org.kde.StatusNotifierWatcher", name], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, timeout=20).stdout.decode("utf-8", "replace")

    def _hosting(self):
        return "true" in self._watcher("IsStatusNotifierHostRegistered")

    def items(self):
        """The bus names of the items the panel's watcher holds."""
        listed = self._watcher("RegisteredStatusNotifierItems")
        return [entry.split("/", 1)[0] for entry in listed.split("'")[1::2]]

    def window(self):
        """The panel's window on the screen."""
        for child in self._d.root.query_tree().children:
            try:
                if (child.get_wm_class() or ("",))[0] == "xfce4-panel" and \
                        child.get_attributes().map_state == X.IsViewable and child.get_geometry().width > 100:
                    return place(self._d, child)
            except XError:
                continue
        return None

    def tray(self):
        """The part of the panel that the status tray takes: its plugin's window, as wide as the icons
        it shows, as far as it lies within the panel (an empty one stands out past the screen's edge)."""
        panel = self.window()
        pending = [panel["id"]]
        while pending:
            for child in pending.pop().query_tree().children:
                try:
                    if (child.get_wm_class() or ("",))[0] == "wrapper-2.0":
                        box = place(self._d, child)
                        right = min(box["x"] + box["width"], panel["x"] + panel["width"])
                        box["width"] = max(right - box["x"], 0)
                        return box
                except XError:
                    continue
                pending.append(child)
        return None

    def drawn(self, box):
        """How many pixels of `box` differ from the panel's bare background."""
        panel = self.window()
        background = self._d.root.get_image(panel["x"] + 2, panel["y"] + panel["height"] // 2, 1, 1,
                                            X.ZPixmap, 0xffffffff).data[:3]
        pixels = self._d.root.get_image(box["x"], box["y"], box["width"], box["height"], X.ZPixmap,
                                        0xffffffff).data
        return sum(1 for i in range(0, len(pixels), 4) if pixels[i:i + 3] != background)


def place(d, window):
    """Where an X window stands on the screen, as Desktop.windows tells it."""
    geometry = window.get_geometry()
    at = window.translate_coords(d.root, 0, 0)
    return {"id": window, "x": -at.x, "y": -at.y, "width": geometry.width, "height": geometry.height}


def popup_menus(d):
    """The menus popped up on the screen, of any process."""
    kind = d.x.intern_atom("_NET_WM_WINDOW_TYPE")
    menu = d.x.intern_atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")
    found = set()
    for child in d.root.query_tree().children:
        try:
            types = child.get_full_property(kind, X.AnyPropertyType)
            if types and menu in types.value and child.get_attributes().map_state == X.IsViewable:
                found.add(child.id)
        except XError:
            continue
    return found


class PanelTest(desktop.ProgramCase):
    tones = TONES

    def start_in_panel(self, own_bus, **options):
        """The panel first, as a session starts it, then the program."""
        self.desktop = d = desktop.Desktop(tray=False, **options)
        self.addCleanup(d.close)
        self.panel = XfcePanel(d, own_bus)
        self.program = d.start([os.path.join(self.music, "qarvel")], cwd=self.music)
        self.addCleanup(desktop.stop, self.program)
        return d

    def assert_window_shown(self):
        window = desktop.wait_for(lambda: self.desktop.main_window(self.program.pid), 5)
        self.assertIsNotNone(window, "a click on the icon did not show the window")
        self.assertEqual(window["name"], desktop.TITLE + " - " + self.first)

    def popup_menu(self, right_click):
        """The entries of the menu that `right_click` pops up, as a screen reader reads them:
        (role, name, the entry's place on the screen)."""
        for _ in range(3):
            reader = subprocess.Popen(
                ["/usr/bin/python3", os.path.join(HERE, "atspi_popup.py"), str(self.program.pid), "5"],
                env=self.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(desktop.stop, reader)
            self.assertEqual(reader.stdout.readline().strip(), b"listening")
            time.sleep(0.5)  # the program hears of a new listener from the registry, in its own time
            right_click()
            entries = []
            for line in reader.stdout:
                role, name, *box = line.decode("utf-8").rstrip("\n").split("\t")
                entries.append((role, name, dict(zip(("x", "y", "width", "height"), map(int, box)))))
            if entries:
                return entries
            self.desktop.key("Escape")  # told too late: the menu went unread; close it and look again
            time.sleep(0.5)
        return []

    def program_item(self):
        """The bus name of the program's item among those the panel holds, else None."""
        for service in self.panel.items():
            owner = self.desktop.gdbus("call", "--dest", "org.freedesktop.DBus", "--object-path",
                                       "/org/freedesktop/DBus", "--method",
                                       "org.freedesktop.DBus.GetConnectionUnixProcessID", service)
            if owner == "(uint32 %d,)\n" % self.program.pid:
                return service
        return None

    def test_xembed_tray(self):
        d = self.start_in_panel(own_bus=True, bus=True, accessibility=True)
        pid = self.program.pid
        balloon = desktop.wait_for(lambda: d.balloon(pid), 10)
        self.assertIsNotNone(balloon, "no start balloon")
        icon = d.settled_tray_icon(pid)
        self.assertIsNotNone(icon, "the icon did not dock in the panel")
        panel = self.panel.window()
        self.assertEqual(desktop.gap(panel, icon["x"], icon["y"]), 0, (icon, panel))
        self.assertEqual(desktop.gap(panel, icon["x"] + icon["width"] - 1, icon["y"] + icon["height"] - 1), 0)
        # The balloon points at the icon in its place, not at where the icon was made.
        self.assertLessEqual(desktop.gap(balloon, *desktop.centre(icon)), max(icon["width"], icon["height"]),
                             "the balloon %r is not at the icon %r" % (balloon, icon))
        self.assertIsNone(d.main_window(pid), "a window was shown although there is a notification area")
        self.assertTrue(desktop.wait_for(lambda: not d.balloon(pid), 6), "the balloon stayed")  # and off the icon

        d.click_on(icon, times=2)
        self.assert_window_shown()

        entries = self.popup_menu(lambda: d.click_on(icon, button=3))
        self.assertEqual([name if role != "separator" else "-" for role, name, _ in entries], MENU)
        d.click_on(entries[-1][2])
        self.assert_ends_with_success()

    def test_status_notifier_host(self):
        d = self.start_in_panel(own_bus=False, notifications=True)
        pid = self.program.pid
        service = desktop.wait_for(self.program_item, 15)
        self.assertIsNotNone(service, "the program's item never reached the panel")
        tray = desktop.wait_for(lambda: (lambda t: t["width"] >= 16 and t)(self.panel.tray()), 10)
        self.assertTrue(tray, "the panel made no room for the icon")
        self.assertTrue(desktop.wait_for(lambda: self.panel.drawn(tray) > 100, 10), "the panel drew no icon")

        notes = desktop.wait_for(lambda: d.sni_events("notify"), 10)
        self.assertTrue(notes, "the start balloon never reached the notification service")
        self.assertEqual((notes[0]["summary"], notes[0]["body"]), ("温馨提示", "Qarvel媒体播放器"))
        shown = [w for w in d.windows(pid) if w["viewable"]]
        self.assertEqual(shown, [], "a window of its own was shown at start")

        d.click_on(tray)  # one click, as such a host wants
        self.assert_window_shown()

        _, entries = d.sni_menu(service)
        self.assertEqual([label for _, label in entries], MENU)

        # The panel draws that menu itself, the entries top to bottom: "关于" in the middle, "退出" last.
        def open_menu():
            d.click_on(tray, button=3)
            shown = desktop.wait_for(lambda: popup_menus(d), 5)
            self.assertTrue(shown, "a right-click on the icon opened no menu")
            time.sleep(0.5)  # drawn, and holding the pointer, before it is clicked
            return place(d, d.x.create_resource_object("window", shown.pop()))

        menu = open_menu()
        d.click(*desktop.centre(menu))
        about = lambda: next((w for w in d.windows(pid)
                              if w["viewable"] and w["name"] == "关于 " + desktop.TITLE), None)
        window = desktop.wait_for(about, 5)
        self.assertIsNotNone(window, "关于 in the panel's menu did not open the About window")
        d.ask_to_close(window)
        self.assertTrue(desktop.wait_for(lambda: not about(), 5))

        menu = open_menu()
        d.click(menu["x"] + menu["width"] // 2, menu["y"] + menu["height"] - menu["height"] // 8)
        self.assert_ends_with_success()


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    desktop.ProgramCase.program, desktop.ProgramCase.fixture = PROGRAM, FIXTURE
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
