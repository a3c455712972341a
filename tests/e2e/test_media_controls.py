"""The desktop's media controls with a real client that nobody here wrote, Debian's playerctl, on a session
bus of the test's own: what it reads of the player, and what its commands do to what the sound server
hears and to what the window shows.

Usage: test_media_controls.py PROGRAM FIXTURE_TOOL
"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
TONES = {"low.wav": 523.25, "high.wav": 783.99}


class MediaControlsTest(desktop.ProgramCase):
    @classmethod
    def setUpClass(cls):
        cls.music = desktop.make_music(PROGRAM, FIXTURE, TONES, 30)
        cls.first = desktop.first_entry(cls.music)
        cls.second = next(name for name in TONES if name != cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.music, ignore_errors=True)

    def playerctl(self, *args):
        done = subprocess.run(["playerctl", "-p", "qarvel"] + list(args), env=self.desktop.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        return done.stdout.decode("utf-8", "replace").strip()

    def hears(self, name, within=5):
        """Whether the sound server hears the tone of `name` within `within` seconds, for half a second."""
        def sounding():
            tones = self.recorder.tones(TONES.values())[-5:]
            return len(tones) == 5 and all(t == TONES[name] for t in tones)
        return desktop.wait_for(sounding, within, 0.1)

    def silent(self, within=5):
        return desktop.wait_for(lambda: self.recorder.tones(TONES.values())[-5:] == [None] * 5, within, 0.1)

    def window_title(self):
        window = self.desktop.main_window(self.program.pid)
        return window and window["name"]

    def test_playerctl_drives_the_player(self):
        d = self.start(tray=True, bus=True)
        self.assertTrue(desktop.wait_for(lambda: self.playerctl("status") == "Playing", 15), "no MPRIS player")
        self.assertTrue(self.hears(self.first))
        self.assertEqual(self.playerctl("metadata", "xesam:title"), self.first)
        self.assertEqual(self.playerctl("metadata", "mpris:length"), "30000000")
        d.click_on(d.settled_tray_icon(self.program.pid), times=2)  # the window, to see what it shows
        self.assertTrue(desktop.wait_for(self.window_title, 5))

        self.playerctl("play-pause")
        self.assertEqual(self.playerctl("status"), "Paused")
        self.assertTrue(self.silent(), "still sounding after a pause")
        self.playerctl("play-pause")
        self.assertEqual(self.playerctl("status"), "Playing")
        self.assertTrue(self.hears(self.first))

        self.playerctl("next")
        self.assertTrue(self.hears(self.second), "next did not bring the next entry")
        self.assertEqual(self.playerctl("metadata", "xesam:title"), self.second)
        self.assertEqual(self.window_title(), desktop.TITLE + " - " + self.second)

        self.playerctl("position", "20")
        self.assertAlmostEqual(float(self.playerctl("position")), 20, delta=1.5)

        self.playerctl("previous")
        self.assertTrue(self.hears(self.first), "previous did not bring the first entry back")
        self.assertEqual(self.window_title(), desktop.TITLE + " - " + self.first)

        self.playerctl("stop")
        self.assertEqual(self.playerctl("status"), "Stopped")
        self.assertTrue(self.silent(), "still sounding after a stop")

        d.ask_to_close(d.main_window(self.program.pid))
        self.assert_ends_with_success()


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
