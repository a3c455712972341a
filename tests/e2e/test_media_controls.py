"""The desktop's media controls with a real client that nobody here wrote, Debian's playerctl, on a session
bus of the test's own: what it reads of the player (a tagged file's title, artist, album and cover; an
untagged file's name), and what its commands do to what the sound server hears and to what the window
shows.

Usage: test_media_controls.py PROGRAM FIXTURE_TOOL
"""

import os
import shutil
import signal
import subprocess
import sys
import unittest
from urllib.parse import unquote, urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
TONES = {"low.wav": 523.25, "high.flac": 783.99}
TAGS = {"high.flac": ["title=夜曲", "artist=周杰伦", "album=十一月的萧邦", "track=3", "cover=1"]}


class MediaControlsTest(desktop.ProgramCase):
    @classmethod
    def setUpClass(cls):
        cls.music = desktop.make_music(PROGRAM, FIXTURE, TONES, 30, TAGS)
        cls.first = desktop.first_entry(cls.music)
        cls.second = next(name for name in TONES if name != cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.music, ignore_errors=True)

    def playerctl(self, *args):
        done = subprocess.run(["playerctl", "-p", "qarvel"] + list(args), env=self.desktop.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        return done.stdout.decode("utf-8", "replace").strip()

    def shows(self, name):
        """Checks what playerctl reads of the entry `name` that plays: its tags where it has them, else its name."""
        tags = dict(t.split("=", 1) for t in TAGS.get(name, []))
        self.assertEqual(self.playerctl("metadata", "xesam:title"), tags.get("title", name))
        self.assertEqual(self.playerctl("metadata", "xesam:artist"), tags.get("artist", ""))
        self.assertEqual(self.playerctl("metadata", "xesam:album"), tags.get("album", ""))
        art = desktop.wait_for(lambda: self.playerctl("metadata", "mpris:artUrl"), 3) if "cover" in tags else None
        if art:
            with open(unquote(urlparse(art).path), "rb") as picture:
                self.assertEqual(picture.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(bool(art), "cover" in tags)
        return art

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
        covers = [self.shows(self.first)]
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
        covers.append(self.shows(self.second))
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
        # The picture and its folder went with the player.
        cover = unquote(urlparse(next(c for c in covers if c)).path)
        self.assertFalse(os.path.exists(os.path.dirname(cover)), "the cover's folder outlived the player")

    def test_a_request_to_end_clears_the_cover(self):
        """SIGTERM (a logout, `kill`) ends the player as 退出 does: with status 0, its cover picture gone."""
        music = desktop.make_music(PROGRAM, FIXTURE, {"only.flac": 440.0}, 30, {"only.flac": TAGS["high.flac"]})
        self.addCleanup(shutil.rmtree, music, True)
        self.desktop = desktop.Desktop(tray=True, bus=True)
        self.addCleanup(self.desktop.close)
        self.program = self.desktop.start([os.path.join(music, "qarvel")], cwd=music)
        self.addCleanup(desktop.stop, self.program)
        art = desktop.wait_for(lambda: self.playerctl("metadata", "mpris:artUrl"), 15)
        self.assertTrue(art, "no cover in the media controls")
        cover = unquote(urlparse(art).path)
        self.assertTrue(os.path.exists(cover))
        self.program.send_signal(signal.SIGTERM)
        self.assert_ends_with_success()
        self.assertFalse(os.path.exists(os.path.dirname(cover)), "the cover's folder outlived the player")


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
