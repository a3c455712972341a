"""The program on today's Linux desktops, checked from outside the process: a StatusNotifierItem host and a
notification service on the session bus (a small service of the test's own, sni_host.py), under X and
under a headless Wayland compositor; a notification area that appears after the program started; and what
a screen reader reads of the main window and of the open dialog over AT-SPI.

Usage: test_status_notifier.py PROGRAM FIXTURE_TOOL
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
TONES = {"first.flac": 523.25, "second.mp3": 659.25}


class StatusNotifierTest(desktop.ProgramCase):
    tones = TONES

    def item(self):
        """The bus name under which the program's item registered."""
        items = desktop.wait_for(lambda: self.desktop.sni_events("item"), 15)
        self.assertTrue(items, "no StatusNotifierItem registered")
        return items[0]["service"]

    def activate(self, service):
        self.desktop.gdbus("call", "--dest", service, "--object-path", "/StatusNotifierItem",
                           "--method", desktop.SNI_ITEM + ".Activate", "0", "0")

    def click_menu(self, service, path, entry):
        self.desktop.gdbus("call", "--dest", service, "--object-path", path,
                           "--method", desktop.DBUSMENU + ".Event", str(entry), "clicked", "<0>", "0")

    def assert_plays_first_tone(self):
        self.assert_first_tone(TONES.values(), TONES[self.first])

    def test_x11_with_a_status_notifier_host(self):
        d = self.start(tray=False, sni=True)
        pid = self.program.pid
        service = self.item()
        notes = desktop.wait_for(lambda: d.sni_events("notify"), 10)
        self.assertTrue(notes, "the start balloon never reached the notification service")
        self.assertEqual((notes[0]["summary"], notes[0]["body"], notes[0]["app_icon"], notes[0]["expire_timeout"]),
                         ("温馨提示", "Qarvel媒体播放器", "dialog-information", 3000))
        # Normal urgency: GNOME files a low one silently in its message list. The program's icon with it.
        self.assertEqual(notes[0]["hints"].get("urgency"), 1, notes[0]["hints"].keys())
        self.assertIn("image-data", notes[0]["hints"])
        self.assert_plays_first_tone()
        self.assertIsNone(d.main_window(pid), "a window was shown although there is a notification area")
        # The balloon stands in the tooltip for its three seconds; then the tooltip names the file.
        tooltip = lambda: desktop.TITLE + " - " + self.first in d.sni_property(service, "ToolTip")
        self.assertTrue(desktop.wait_for(tooltip, 6, 0.2), d.sni_property(service, "ToolTip"))

        path, entries = d.sni_menu(service)
        self.assertEqual([label for _, label in entries], ["打开", "-", "关于", "-", "退出"])
        ids = dict((label, number) for number, label in entries)

        self.activate(service)  # the host's primary click
        window = desktop.wait_for(lambda: d.main_window(pid), 5)
        self.assertIsNotNone(window, "activate did not show the window")
        self.assertEqual(window["name"], desktop.TITLE + " - " + self.first)

        self.click_menu(service, path, ids["关于"])
        about = lambda: [w for w in d.windows(pid) if w["viewable"] and w["name"] == "关于 Qarvel媒体播放器"]
        self.assertTrue(desktop.wait_for(about, 5), "关于 did not open the About window")
        # Without a window manager the window takes the keyboard itself, a moment after it shows.
        self.assertTrue(desktop.wait_for(lambda: d.has_focus(about()[0]), 5), "the About window never took the keyboard")
        d.key("Return")  # its OK button closes it
        self.assertTrue(desktop.wait_for(lambda: not about(), 5))

        self.click_menu(service, path, ids["退出"])
        self.assert_ends_with_success()

    def test_no_host_and_no_notification_service(self):
        d = self.start(tray=False, bus=True)
        window = desktop.wait_for(lambda: d.main_window(self.program.pid), 15)
        self.assertIsNotNone(window, "without any notification area the window must be shown at start")
        self.assert_plays_first_tone()
        d.ask_to_close(window)
        self.assert_ends_with_success()

    def test_notification_area_that_comes_later(self):
        # None within the first seconds: the window is shown once the program has waited for one, and
        # stays when a tray comes after all and takes the icon.
        d = self.start(tray=False)
        pid = self.program.pid
        started = time.monotonic()
        self.assertIsNotNone(desktop.wait_for(lambda: d.main_window(pid), 15), "no window without a tray")
        shown = time.monotonic()
        self.assertGreater(shown - started, 2.5, "the window was shown without waiting for a tray")
        sound = desktop.wait_for(self.recorder.first_sound, 5)
        self.assertIsNotNone(sound, "no sound reached the sound server")
        self.assertLess(shown - sound[0], 6, "the window came long after the wait for a tray")
        d._start_tray()
        self.assertIsNotNone(desktop.wait_for(lambda: d.tray_icon(pid), 10), "the icon never reached the new tray")
        self.assertIsNotNone(d.main_window(pid), "the window went away when the tray came")
        d.quit_from_tray_menu(d.settled_tray_icon(pid))
        self.assert_ends_with_success()

    def test_notification_area_that_comes_just_after_the_program(self):
        # A panel started a second after the program, as at login: the window is never shown, the icon
        # goes to the tray, and its balloon points at it there unless the tray took too long to place it.
        d = self.start(tray=False)
        pid = self.program.pid
        started = time.monotonic()
        time.sleep(1)
        d._start_tray()
        seen = {}  # what was shown first, and when

        def look():
            now = time.monotonic()
            for what, where in (("window", d.main_window(pid)), ("icon", d.tray_icon(pid)),
                                ("balloon", d.balloon(pid))):
                if where and what not in seen:
                    seen[what] = (now, where)
            return now - started > 7  # well past the wait, and the balloon's three seconds

        desktop.wait_for(look, 15)
        self.assertNotIn("window", seen, "the window was shown although a tray came")
        self.assertIn("icon", seen, "the icon never reached the tray")
        self.assertIn("balloon", seen, "no balloon")
        icon = d.settled_tray_icon(pid)
        (docked, _), (ballooned, balloon) = seen["icon"], seen["balloon"]
        if ballooned < docked:
            self.assertGreater(ballooned - started, 2.5, "the balloon did not wait for the icon's place")
        else:
            self.assertLessEqual(desktop.gap(balloon, *desktop.centre(icon)), max(icon["width"], icon["height"]),
                                 "the balloon %r is not at the icon %r" % (balloon, icon))
        d.quit_from_tray_menu(icon)
        self.assert_ends_with_success()

    def test_status_notifier_host_that_comes_just_after_the_program(self):
        # A panel that shows icons only through StatusNotifierItem, started a second after the program:
        # the icon registers with it, its balloon is a notification, and the window is never shown.
        d = self.start(tray=False, bus=True)
        pid = self.program.pid
        started = time.monotonic()
        time.sleep(1)
        d._start_sni_host(True, True)
        service = self.item()
        self.assertTrue(desktop.wait_for(lambda: d.sni_events("notify"), 10), "no balloon")
        time.sleep(max(0, started + 5 - time.monotonic()))  # well past the wait for a tray
        self.assertIsNone(d.main_window(pid), "the window was shown although a notification area came")
        path, entries = d.sni_menu(service)
        self.click_menu(service, path, dict((label, n) for n, label in entries)["退出"])
        self.assert_ends_with_success()

    def test_wayland_with_a_status_notifier_host(self):
        d = self.start(tray=False, sni=True, wayland=True, accessibility=True)
        service = self.item()
        self.assert_plays_first_tone()
        self.activate(service)
        frame = desktop.wait_for(lambda: self.frame(showing=True), 10)
        self.assertIsNotNone(frame, "activate did not show the window")
        path, entries = d.sni_menu(service)
        self.click_menu(service, path, dict((label, n) for n, label in entries)["退出"])
        self.assert_ends_with_success()
        self.assertNotIn("does not support", d.log_tail(200))  # nothing asked that Wayland refuses

    def frame(self, showing=False, title=desktop.TITLE):
        """A window as AT-SPI shows it, the main window unless `title` names another: lines of role and
        name, the window's first, then what it holds; or None."""
        found = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "atspi_dump.py"), str(self.program.pid), title],
                               env=self.desktop.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               timeout=30).stdout.decode("utf-8", "replace")
        lines = found.splitlines()
        if not lines or (showing and not lines[0].endswith("\tshowing")):
            return None
        return lines

    def test_screen_reader_names(self):
        d = self.start(tray=False, sni=True, accessibility=True)
        self.activate(self.item())
        lines = desktop.wait_for(lambda: self.frame(showing=True), 15)
        self.assertIsNotNone(lines, "no main window over AT-SPI")
        role, name = lines[0].split("\t")[:2]
        self.assertIn(role, ("frame", "window"))
        self.assertEqual(name, desktop.TITLE + " - " + self.first)
        held = "\n".join(lines[1:])
        for expected in ("table\t播放列表", "slider\t播放进度", "label\t开始时间：00:00:00", "label\t已播放时间：",
                         "label\t总时长：00:00:30", "label\t当前时间：", "label\t播放状态：正在播放：【1/2】",
                         "label\t当前文件：", "push-button\t暂停", "push-button\t上一曲", "push-button\t下一曲",
                         "push-button\t停止", "push-button\t打开", "push-button\t信息"):
            self.assertIn(expected, held)
        d.ask_to_close(d.main_window(self.program.pid))
        self.assert_ends_with_success()

    def test_open_dialog_reads_chinese(self):
        # The toolkit's own texts, in the dialog that "打开" opens: a user who reads Chinese meets no
        # English there.
        d = self.start(tray=False, sni=True, accessibility=True)
        pid = self.program.pid
        self.activate(self.item())
        window = desktop.wait_for(lambda: d.main_window(pid), 10)
        self.assertIsNotNone(window, "activate did not show the window")
        x, y = d.play_pause_button(window)
        d.click(x + 4 * 95, y)  # 打开, fifth in the row of buttons 90 pixels wide and 5 apart
        lines = desktop.wait_for(lambda: self.frame(showing=True, title="打开音频文件"), 15)
        self.assertIsNotNone(lines, "打开 opened no dialog")
        said = [tuple(line.split("\t")[:2]) for line in lines[1:]]
        for expected in (("push-button", "打开(O)"), ("push-button", "取消"), ("label", "查找范围："),
                         ("label", "文件名称(N)："), ("label", "文件类型：")):
            self.assertIn(expected, said)
        english = [name for role, name in said if role in ("push-button", "label", "table-column-header")
                   and not any("\u4e00" <= c <= "\u9fff" for c in name)]
        self.assertEqual(english, [], "buttons, labels and headings the toolkit left in English")
        self.assertGreater(len([name for role, name in said if role == "push-button"]), 2, "no buttons were read")

        dialog = next(w for w in d.windows(pid) if w["viewable"] and w["name"] == "打开音频文件")
        d.ask_to_close(dialog)
        self.assertTrue(desktop.wait_for(lambda: not self.frame(showing=True, title="打开音频文件"), 10))
        d.ask_to_close(window)
        self.assert_ends_with_success()


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    desktop.ProgramCase.program, desktop.ProgramCase.fixture = PROGRAM, FIXTURE
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
