"""The program as a user meets it, on a real X server, notification area and sound server, checked from
outside the process: it starts hidden with its tray icon, the first file's tone reaches the sound server,
a double-click on the icon shows the window, and "退出" or the close box end it with status 0. Without a
notification area the window is shown at start.

Usage: test_desktop.py PROGRAM FIXTURE_TOOL
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None

# A music folder: the five formats, some below, a hidden file (taken) and a hidden folder (not entered).
# Each file has a tone of its own, so the sound says which one plays.
FILES = [
    ("", "Song One", "flac", 523.25),
    ("", ".hidden", "wav", 587.33),
    ("Album", "two", "mp3", 659.25),
    ("Album", "three", "ape", 698.46),
    ("Album/Deeper", "four", "wma", 783.99),
    (".secret", "never", "mp3", 880.0),
]


def make_music(folder):
    for sub, name, fmt, hz in FILES:
        where = os.path.join(folder, sub)
        os.makedirs(where, exist_ok=True)
        subprocess.run([FIXTURE, where, name, fmt, "20", str(hz)], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "cover.jpg"), "wb"):
        pass


class DesktopTest(desktop.ProgramCase):
    @classmethod
    def setUpClass(cls):
        cls.music = tempfile.mkdtemp(prefix="qarvel-music-")
        make_music(cls.music)
        shutil.copy(PROGRAM, os.path.join(cls.music, "qarvel"))
        cls.first = desktop.first_entry(cls.music)
        cls.first_tone = next(hz for sub, name, fmt, hz in FILES if not sub and name + "." + fmt == cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.music, ignore_errors=True)

    def assert_first_tone(self):
        super().assert_first_tone([hz for _, _, _, hz in FILES], self.first_tone)

    def test_starts_hidden_plays_and_ends_from_the_tray_menu(self):
        d = self.start(tray=True)
        pid = self.program.pid
        self.assertIsNotNone(desktop.wait_for(lambda: d.tray_icon(pid), 15), "no tray icon")
        self.assert_first_tone()
        self.assertIsNone(d.main_window(pid), "a window was shown at start")
        icon = d.settled_tray_icon(pid)

        d.click_on(icon, times=2)
        window = desktop.wait_for(lambda: d.main_window(pid), 5)
        self.assertIsNotNone(window, "a double-click on the tray icon did not show the window")
        self.assertEqual(window["name"], desktop.TITLE + " - " + self.first)

        d.quit_from_tray_menu(icon)
        self.assert_ends_with_success()

    def test_tray_menu_works_while_about_is_open(self):
        """关于 is modal to the main window only: with it open, the icon's menu still opens, and 退出 ends the
        program."""
        d = self.start(tray=True)
        pid = self.program.pid
        icon = d.settled_tray_icon(pid)
        d.click_on(icon, button=3)
        time.sleep(0.7)
        d.key("Up")
        d.key("Up")  # 关于
        d.key("Return")
        about = lambda: any(w["name"] == "关于 " + desktop.TITLE for w in d.windows(pid))
        self.assertTrue(desktop.wait_for(about, 5), "no About window")
        d.quit_from_tray_menu(icon)
        self.assert_ends_with_success()

    def test_close_box_ends_the_program(self):
        d = self.start(tray=True)
        pid = self.program.pid
        self.assertTrue(desktop.wait_for(self.recorder.first_sound, 15))  # started and playing
        icon = d.settled_tray_icon(pid)
        self.assertIsNotNone(icon, "no tray icon")
        d.click_on(icon, times=2)
        window = desktop.wait_for(lambda: d.main_window(pid), 5)
        self.assertIsNotNone(window)
        d.ask_to_close(window)
        self.assert_ends_with_success()

    def test_without_a_notification_area_the_window_is_shown(self):
        d = self.start(tray=False)
        pid = self.program.pid
        window = desktop.wait_for(lambda: d.main_window(pid), 15)
        self.assertIsNotNone(window, "without a tray the window must be shown at start")
        self.assertEqual(window["name"], desktop.TITLE + " - " + self.first)
        self.assert_first_tone()
        d.ask_to_close(window)
        self.assert_ends_with_success()

    def test_without_a_session_nothing_is_left_behind(self):
        """Started where nobody logged in (no session bus named, no runtime folder), the program plays,
        and leaves no process of its own behind when it ends: no session bus launched for it."""
        mark = "QARVEL_TEST_MARK=%d-%d" % (os.getpid(), time.monotonic_ns())

        def no_session(env):
            env = {k: v for k, v in env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
            env[mark.split("=")[0]] = mark.split("=")[1]
            return env

        d = self.start(tray=True, env=no_session)
        self.assert_first_tone()
        d.quit_from_tray_menu(d.settled_tray_icon(self.program.pid))
        self.assert_ends_with_success()

        def marked():
            """The processes that inherited the program's environment: {pid: command line}."""
            found = {}
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/environ" % pid, "rb") as environ:
                        if mark.encode() in environ.read().split(b"\0"):
                            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                                found[int(pid)] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
                except OSError:
                    pass
            return found

        # What a quit leaves ends within a moment (a decoder the kernel is still taking down); what
        # stays is ended here, so that a failure leaves nothing behind either.
        left = desktop.wait_for(lambda: not marked(), 5) or marked()
        for pid in left if isinstance(left, dict) else ():
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, True, "left running: %s" % left)

if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
