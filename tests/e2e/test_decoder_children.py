"""Decoding in processes of their own, as the program meets a file that crashes its decoder, a decoder
killed or stopped from outside, and a read stuck for good on a share mounted without interrupts (a FUSE
file system of the test's own, hung_fs.py, whose hung read ignores them). Checked from outside: the
player lives, the entry ends there and the next one plays, the window answers, and the close box ends
the program at once, whatever its decoders are doing.

Usage: test_decoder_children.py PROGRAM FIXTURE_TOOL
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
from test_hung_share import Share, start_recorded, unmount_dead_shares  # noqa: E402

PROGRAM = FIXTURE = None
LOW, HIGH, LATER = 523.25, 783.99, 659.25
TONES = (LOW, HIGH, LATER)


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def decoders(pid):
    """The program's decoders: the children of its decoders' parent, itself the program's child."""
    return [d for parent in children(pid) for d in children(parent)]


class DecoderChildrenTest(unittest.TestCase):
    def make(self, folder, name, seconds, hz):
        stem, fmt = name.rsplit(".", 1)
        subprocess.run([FIXTURE, folder, stem, fmt, str(seconds), str(hz)], check=True, stdout=subprocess.DEVNULL)

    def closes_at_once(self, d, program, told):
        """The window opens from the icon, and its close box ends the program within two seconds."""
        icon = d.settled_tray_icon(program.pid)
        self.assertIsNotNone(icon, "no tray icon\n" + told())
        d.click_on(icon, times=2)
        self.assertIsNotNone(desktop.wait_for(lambda: d.main_window(program.pid), 5), "the window did not open")
        self.assertEqual(d.closed_by_its_box(program, 2), 0,
                         "the close box did not end the program with success within two seconds\n" + told())

    def ended_by(self, sig, within):
        """music/: a long song and a short one. Mid-song, its decoder gets `sig`: the song ends within
        `within` seconds and the next one sounds; the program lives, its window opens and answers, and
        the close box ends it."""
        music = tempfile.mkdtemp(prefix="qarvel-children-")
        self.addCleanup(shutil.rmtree, music, True)
        self.make(music, "a.flac", 30, LOW)
        self.make(music, "b.flac", 30, HIGH)
        shutil.copy(PROGRAM, os.path.join(music, "qarvel"))
        first = LOW if desktop.first_entry(music) == "a.flac" else HIGH
        second = HIGH if first == LOW else LOW

        d, recorder, program, _ = start_recorded(self, music)
        told = lambda: "the program printed:\n" + d.log_tail()
        self.assertTrue(desktop.wait_for(lambda: recorder.tones(TONES).count(first) >= 10, 15, 0.1),
                        "the first song never sounded\n" + told())
        ending = decoders(program.pid)
        self.assertTrue(ending, "no decoder process\n" + told())
        since = recorder.frames()
        hit = time.monotonic()
        for pid in ending:
            os.kill(pid, sig)
        if sig == signal.SIGSTOP:
            self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in ending if pid in decoders(program.pid)])
        heard = lambda: recorder.tones(TONES, since=since).count(second) >= 5
        self.assertTrue(desktop.wait_for(heard, within + 5, 0.1), "the next song never sounded\n" + told())
        tones = recorder.tones(TONES, since=since)
        first_of_next = tones.index(second) / 10.0
        self.assertLess(first_of_next, within, "the next song came %.1f s after the signal\n%s" % (first_of_next, told()))
        self.assertIsNone(program.poll(), "the program ended\n" + told())
        print("\nsignal %d: the next song %.1f s after it (%.1f s of the test's own)" % (
            sig, first_of_next, time.monotonic() - hit), file=sys.stderr)

        self.closes_at_once(d, program, told)

    # What was decoded before the crash is heard first (up to the four seconds the stream and the ring
    # hold, and the three the sound server holds), then the second between entries.
    def test_a_decoder_that_crashes(self):
        self.ended_by(signal.SIGSEGV, 9)

    def test_a_decoder_killed(self):
        self.ended_by(signal.SIGKILL, 9)

    # Given up four seconds after the sound it had decoded ran out.
    def test_a_decoder_that_stops_answering(self):
        self.ended_by(signal.SIGSTOP, 13)

    def test_a_read_stuck_for_good_does_not_hold_the_exit(self):
        """music/: first.wav, then a link to a share on which stuck.wav's reads hang after its first
        64 KiB and ignore every interrupt. While stuck.wav's read hangs, the close box ends the program
        within two seconds."""
        unmount_dead_shares()
        root = tempfile.mkdtemp(prefix="qarvel-children-")
        self.addCleanup(shutil.rmtree, root, True)
        music, served = os.path.join(root, "music"), os.path.join(root, "served")
        os.mkdir(music)
        os.mkdir(served)
        self.make(music, "first.wav", 2, LOW)
        self.make(served, "stuck.wav", 30, HIGH)
        shutil.copy(PROGRAM, os.path.join(music, "qarvel"))
        share = Share(served, os.path.join(root, "mount"), {"stuck.wav": "65536~"})
        self.addCleanup(share.close)
        os.symlink(share.mountpoint, os.path.join(music, "share"))
        self.assertEqual(desktop.first_entry(music), "first.wav")

        d, recorder, program, _ = start_recorded(self, music)
        told = lambda: "the share:\n%s\nthe program printed:\n%s" % (
            "".join("%.3f %s %s %s\n" % e for e in share.events()), d.log_tail())
        self.assertTrue(desktop.wait_for(lambda: share.events("hang", "/stuck.wav"), 20, 0.1),
                        "stuck.wav's read never hung\n" + told())
        self.closes_at_once(d, program, told)


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
