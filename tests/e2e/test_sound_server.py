"""The program against a real sound server that goes away: killed and started again mid-track, stopped
(SIGSTOP) and let go on, stopped while a paused player holds no stream and then asked to play, and a
player that stops playing. Checked from outside the process, by what the server hears and what it holds
and by what a screen reader reads of the window: the music comes back from where it was, no entry is
skipped, a play that finds no device says so while the window answers, "退出" ends the program promptly
even while the server hangs, and a silent player leaves the sink to suspend.

Usage: test_sound_server.py PROGRAM FIXTURE_TOOL
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
SECONDS = 8
TONES = {"low.wav": 523.25, "high.wav": 783.99}


class SoundServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.music = desktop.make_music(PROGRAM, FIXTURE, TONES, SECONDS)
        cls.first = TONES[desktop.first_entry(cls.music)]
        cls.second = next(hz for hz in TONES.values() if hz != cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.music, ignore_errors=True)

    def start(self, **desktop_options):
        self.desktop = desktop.Desktop(**desktop_options)
        self.addCleanup(self.desktop.close)
        self.program = self.desktop.start([os.path.join(self.music, "qarvel")], cwd=self.music)
        self.addCleanup(desktop.stop, self.program)
        self.icon = self.desktop.settled_tray_icon(self.program.pid)
        self.assertIsNotNone(self.icon, "no tray icon")
        return self.desktop

    def record(self):
        recorder = self.desktop.record()
        self.addCleanup(recorder.close)
        return recorder

    def played_for(self, seconds):
        """Records from now until the first entry has sounded for `seconds`; returns the recorder, which
        goes on recording."""
        recorder = self.record()
        self.assertTrue(desktop.wait_for(recorder.first_sound, 15), "no sound reached the sound server")
        _, frame = recorder.first_sound()
        self.assertTrue(desktop.wait_for(lambda: recorder.frames() >= frame + seconds * desktop.RATE, 15))
        self.assertEqual(self.dominant(recorder.tones(TONES.values())), self.first)
        return recorder

    @staticmethod
    def dominant(tones):
        heard = [t for t in tones if t]
        return max(set(heard), key=heard.count) if heard else None

    def assert_resumes_where_it_was(self, played):
        """After the gap: the first entry again, for about what was left of it, then the second."""
        recorder = self.record()
        self.assertTrue(desktop.wait_for(recorder.first_sound, 15), "the sound did not come back")
        switched = lambda: self.second in recorder.tones(TONES.values())[-5:]
        self.assertTrue(desktop.wait_for(switched, SECONDS + 10), "the next entry never came")
        tones = recorder.tones(TONES.values())
        first_tone = [t for t in tones if t][0]
        self.assertEqual(first_tone, self.first, "the entry that was playing was skipped")
        rest = tones.count(self.first) / 10.0  # windows of a tenth of a second
        left = SECONDS - played
        self.assertGreater(rest, left - 1.5, "less came back than was left: %.1f s of %.1f" % (rest, left))
        self.assertLess(rest, left + 1.5, "it started over: %.1f s of %.1f left" % (rest, left))

    def assert_quits_promptly(self):
        began = time.monotonic()
        self.desktop.quit_from_tray_menu(self.icon)
        try:
            status = self.program.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end within five seconds of \"退出\"")
        self.assertEqual(status, 0, self.desktop.log_tail())
        return time.monotonic() - began

    def test_server_killed_and_started_again_mid_track(self):
        d = self.start()
        self.played_for(2.5)
        d.kill_sound_server()
        time.sleep(2)
        d.start_sound_server()
        self.assert_resumes_where_it_was(2.5)
        self.assert_quits_promptly()

    def test_server_stalled_then_let_go_on(self):
        d = self.start()
        self.played_for(2.5)
        d.stall_sound_server()
        time.sleep(4)
        d.stall_sound_server(False)
        self.assert_resumes_where_it_was(2.5)
        # Hung once more, the server must not hold up the way out.
        d.stall_sound_server()
        self.addCleanup(d.stall_sound_server, False)
        time.sleep(3)
        self.assert_quits_promptly()

    def test_commands_given_just_after_the_server_went(self):
        # The server killed and, before the player has noticed, the user presses something because the
        # sound stopped: the player lives on, and quits promptly once a server is back.
        for command in (["pause"], ["position", "5"], ["next"]):
            with self.subTest(command=command):
                d = self.start(bus=True)
                self.played_for(1.5)
                d.kill_sound_server()
                time.sleep(0.05)
                subprocess.run(["playerctl", "-p", "qarvel"] + command, env=d.env, capture_output=True, timeout=20)
                time.sleep(1.5)
                self.assertIsNone(self.program.poll(), "the program ended:\n" + d.log_tail(5))
                d.start_sound_server()
                self.assert_quits_promptly()

    def test_stopped_player_lets_the_sink_suspend(self):
        d = self.start(paced=False, suspend=True)
        pid = self.program.pid
        self.assertTrue(desktop.wait_for(lambda: d.streams_of(pid) >= 1, 15), "the player never played")
        d.click_on(self.icon, times=2)
        window = desktop.wait_for(lambda: d.main_window(pid), 5)
        self.assertIsNotNone(window)
        play_pause = d.play_pause_button(window)
        d.click(*play_pause)
        gone = lambda: d.streams_of(pid) == 0 and d.sink_state() == "SUSPENDED"
        self.assertTrue(desktop.wait_for(gone, 10, 0.5),
                        "paused for ten seconds: %d streams, sink %s" % (d.streams_of(pid), d.sink_state()))
        d.click(*play_pause)
        recorder = self.record()
        self.assertTrue(desktop.wait_for(recorder.first_sound, 5), "play did not bring the sound back")
        self.assert_quits_promptly()

    def test_play_on_a_stalled_server_after_the_device_was_let_go(self):
        d = self.start(accessibility=True)
        pid = self.program.pid
        recorder = self.played_for(2)
        d.click_on(self.icon, times=2)
        window = desktop.wait_for(lambda: d.main_window(pid), 5)
        self.assertIsNotNone(window, "the window did not open")
        watch = d.watch_status(pid)
        self.addCleanup(watch.close)
        self.assertTrue(desktop.wait_for(watch.latest, 20), "the status bar never answered over AT-SPI")
        play_pause = d.play_pause_button(window)
        d.click(*play_pause)
        self.assertTrue(desktop.wait_for(lambda: d.streams_of(pid) == 0, 10, 0.5),
                        "paused for ten seconds, the player still holds a stream")
        played = recorder.tones(TONES.values()).count(self.first) / 10.0  # windows of a tenth of a second

        # Nothing holds the device now: the play must open it again, of a server that does not answer.
        d.stall_sound_server()
        self.addCleanup(d.stall_sound_server, False)
        clicked = time.monotonic()
        d.click(*play_pause)
        said = watch.wait_for_status(lambda status: status == "多媒体初始化错误！", 6, since=clicked)
        seen = said[0] if said else time.monotonic()
        time.sleep(max(seen + 1 - time.monotonic(), 0))
        silence = watch.longest_silence(clicked, seen + 1)
        latest = watch.latest()
        self.assertIsNotNone(said, "six seconds after play on a hung server the status says %r (the window did "
                             "not answer for up to %.1f s)" % (latest and latest[1][1], silence))
        # Opening a device happens away from the window: it answers throughout, as it does while playing.
        self.assertLess(silence, 1.0, "the window did not answer for %.1f s after play" % silence)

        d.stall_sound_server(False)
        resumed = time.monotonic()
        self.assert_resumes_where_it_was(played)
        self.assertTrue(watch.wait_for_status(lambda status: status == "正在播放：【1/2】", 5, since=resumed),
                        "the status never said what plays again: %r" % (watch.latest()[1][1],))
        self.assert_quits_promptly()


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
