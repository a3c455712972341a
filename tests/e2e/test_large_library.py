"""The program at the top of a large library on a share: one playable file beside it, then 50,000 empty
files named like music, 100 to a folder, served by a FUSE file system of the test's own (hung_fs.py with no
rule), on which every look-up is a round trip, as on a network share. Searching the whole tree takes many
seconds there. Checked from outside the process: the first file sounds within 3 s of the start whatever
the tree holds, the list grows to every entry while it plays, the window answers throughout (read over
AT-SPI, as a screen reader reads it), and the close box ends the program at once.

Usage: test_large_library.py PROGRAM FIXTURE_TOOL
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402
from test_hung_share import Share, start_recorded, unmount_dead_shares  # noqa: E402

PROGRAM = FIXTURE = None
ENTRIES, PER_FOLDER = 50000, 100
TONE = 523.25
COUNT = re.compile(r"【\d+/(\d+)】")


class LargeLibraryTest(unittest.TestCase):
    def lay_out(self):
        """music/: the program, first.wav (long enough to play throughout) and a link to the share, whose
        folders 000/ ... 499/ each hold 100 empty .mp3 files. Returns the music folder and the share."""
        unmount_dead_shares()
        root = tempfile.mkdtemp(prefix="qarvel-large-")
        self.addCleanup(shutil.rmtree, root, True)
        music, served = os.path.join(root, "music"), os.path.join(root, "served")
        os.mkdir(music)
        for n in range(ENTRIES):
            folder = os.path.join(served, "%03d" % (n // PER_FOLDER))
            if n % PER_FOLDER == 0:
                os.makedirs(folder)
            open(os.path.join(folder, "%05d.mp3" % n), "wb").close()
        subprocess.run([FIXTURE, music, "first", "wav", "120", str(TONE)], check=True, stdout=subprocess.DEVNULL)
        shutil.copy(PROGRAM, os.path.join(music, "qarvel"))
        share = Share(served, os.path.join(root, "mount"), {})
        self.addCleanup(share.close)
        os.symlink(share.mountpoint, os.path.join(music, "library"))
        self.assertEqual(desktop.first_entry(music), "first.wav")
        return music, share

    def test_music_at_once_and_a_window_that_answers_while_the_list_fills(self):
        music, share = self.lay_out()
        d, recorder, program, start = start_recorded(self, music)
        pid = program.pid
        listed = lambda: len(share.events("list"))
        told = lambda: "folders listed: %d\nthe program printed:\n%s" % (listed(), d.log_tail())

        self.assertTrue(desktop.wait_for(recorder.first_sound, 3, 0.02), "no sound within 3 s\n" + told())
        self.assertLess(recorder.first_sound()[0] - start, 3.0, told())
        icon = d.settled_tray_icon(pid)
        self.assertIsNotNone(icon, "no tray icon\n" + told())
        d.click_on(icon, times=2)
        self.assertIsNotNone(desktop.wait_for(lambda: d.main_window(pid), 5), "the window did not open\n" + told())
        watch = d.watch_status(pid)
        self.addCleanup(watch.close)
        first_answer = desktop.wait_for(watch.latest, 20)
        self.assertIsNotNone(first_answer, "the window's status bar never answered over AT-SPI\n" + told())

        counts = lambda: [int(m.group(1)) for _, (_, status, _) in watch.samples()
                          for m in [COUNT.search(status)] if m]
        whole = desktop.wait_for(lambda: ENTRIES + 1 in counts(), 120, 0.2)
        now = time.monotonic()
        self.assertTrue(whole, "the list never held every entry: it counted %s\n%s" % (sorted(set(counts()))[-5:], told()))
        # The search was still going when the window was first read: what is checked below is the window
        # while the list fills, not after.
        growing = sorted(set(counts()))
        self.assertGreater(len(growing), 2, "the window saw the list only as %s\n%s" % (growing, told()))
        silence = watch.longest_silence(first_answer[0], now)
        self.assertLess(silence, 1.0, "the window did not answer for %.1f s while the list filled\n%s" % (silence, told()))
        self.assertEqual(share.events("open"), [], "an entry after the playing one was opened\n" + told())
        print("\nfirst sound %.2f s after the start; the window first read %.2f s after it, the whole list"
              " %.2f s after it (%d counts seen); longest silence %.2f s" % (
                  recorder.first_sound()[0] - start, first_answer[0] - start, now - start,
                  len(growing), silence), file=sys.stderr)

        self.assertEqual(d.closed_by_its_box(program, 2), 0,
                         "the close box did not end the program with success within two seconds\n" + told())


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
