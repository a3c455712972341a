"""What is heard when the sound server holds seconds of the player's sound: a pause is silent at once
and play goes on from what was heard, a seek is heard at once and the rest of the song is heard once,
and the position the player reports is what the server has played. Driven through the desktop's media
controls (Debian's playerctl) on the test's own desktop, measured by what the server plays.

Usage: test_heard.py PROGRAM FIXTURE_TOOL
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
SECONDS = 6
TONES = {"low.flac": 523.25, "high.mp3": 783.99}
WINDOW = desktop.RATE // 100  # the recording is read in hundredths of a second


class HeardTest(desktop.ProgramCase):
    tones = TONES
    seconds = SECONDS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.first = TONES[cls.first]  # from here on, tones are told apart by their pitch
        cls.second = next(hz for hz in TONES.values() if hz != cls.first)

    def setUp(self):
        self.start(bus=True)
        self.assertTrue(desktop.wait_for(lambda: self.playerctl("status") == "Playing", 15), "no MPRIS player")
        self.assertTrue(desktop.wait_for(self.recorder.first_sound, 15), "no sound reached the sound server")

    def playerctl(self, *args):
        done = subprocess.run(["playerctl", "-p", "qarvel"] + list(args), env=self.desktop.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        return done.stdout.decode("utf-8", "replace").strip()

    def frame_at(self, moment):
        """The recording's frame of a moment of the monotonic clock."""
        arrived, frame = self.recorder.first_sound()
        return frame + int((moment - arrived) * desktop.RATE)

    def heard(self, hz, since=0):
        """Hundredths of a second, from frame `since`, in which the tone `hz` sounds."""
        return self.recorder.tones([self.first, self.second], WINDOW, since=since).count(hz)

    def until_second_entry(self):
        self.assertTrue(desktop.wait_for(lambda: self.heard(self.second) > 20, SECONDS + 10), "the next entry never came")

    def test_pause_is_silent_at_once_and_play_goes_on_from_what_was_heard(self):
        time.sleep(2)
        paused = time.monotonic()
        self.playerctl("pause")
        time.sleep(1.5)
        after = self.heard(self.first, since=self.frame_at(paused)) / 100
        # The server held two seconds of the song: heard after the pause, they would be lost to play.
        self.assertLess(after, 0.3, "%.2f s were heard after the pause" % after)
        position = float(self.playerctl("position"))
        self.assertAlmostEqual(position, self.heard(self.first) / 100, delta=0.1)
        self.playerctl("play")
        self.until_second_entry()
        total = self.heard(self.first) / 100
        self.assertAlmostEqual(total, SECONDS, delta=0.3, msg="heard %.2f s of a %d s song" % (total, SECONDS))

    def test_seek_is_heard_at_once_and_the_rest_once(self):
        time.sleep(1.5)
        before = self.heard(self.first)
        sought = time.monotonic()
        self.playerctl("position", "4")
        since = self.frame_at(sought)
        self.until_second_entry()
        tones = self.recorder.tones([self.first, self.second], WINDOW, since=since)
        gap = tones.index(self.first) / 100 if self.first in tones else None
        self.assertIsNotNone(gap, "the song was not heard after the seek")
        self.assertLess(gap, 0.3, "the seek was heard only after %.2f s" % gap)
        rest = tones.count(self.first) / 100
        self.assertAlmostEqual(rest, SECONDS - 4, delta=0.3, msg="%.2f s heard after a seek to 4 s of %d" % (rest, SECONDS))
        self.assertGreater(before, 100)

    def test_position_is_what_was_heard(self):
        for _ in range(3):
            time.sleep(0.7)
            asked = time.monotonic()
            position = float(self.playerctl("position"))
            moment = (asked + time.monotonic()) / 2
            time.sleep(0.5)  # the recording catches up with that moment
            tones = self.recorder.tones([self.first, self.second], WINDOW)[:self.frame_at(moment) // WINDOW]
            self.assertAlmostEqual(position, tones.count(self.first) / 100, delta=0.1)


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    desktop.ProgramCase.program, desktop.ProgramCase.fixture = PROGRAM, FIXTURE
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
