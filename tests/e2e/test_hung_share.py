"""The program with part of its music on network shares that stop answering: FUSE file systems of the
test's own (hung_fs.py) whose reads of chosen files never return, at their first byte or after their
first 64 KiB, whose server goes away, or on which a folder never answers a listing. Checked from outside
the process: the music starts at once and goes on after the shares, each hung file is waited on the way
the player promises and no longer, a hung file costs only itself, the window's clock keeps going
throughout (read over AT-SPI), and the close box ends the program at once, hung reads and all.

Usage: test_hung_share.py PROGRAM FIXTURE_TOOL
"""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop  # noqa: E402

PROGRAM = FIXTURE = None
FIRST, ON_SHARE, BESIDE, AFTER = 523.25, 659.25, 698.46, 783.99
TONES = (FIRST, ON_SHARE, BESIDE, AFTER)
FIRST_SECONDS = 6  # time enough to open the window and start reading it before the shares come
HANG_AT = 64 * 1024
HUNG_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hung_fs.py")


def mounts():
    """(source, mount point) of every mount, as the kernel lists them."""
    with open("/proc/mounts", encoding="utf-8") as table:
        return [tuple(line.split()[:2]) for line in table]


def mounted(path):
    return any(point == path for _, point in mounts())


def unmount_dead_shares():
    """Shares whose server was killed along with a test (a timeout kills them all): the kernel keeps
    their mounts, which answer nothing but "not connected", until they are unmounted."""
    for source, point in mounts():
        if source != "qarvel-hung-share":
            continue
        try:
            os.stat(point)
        except OSError as e:
            if e.errno == errno.ENOTCONN:
                subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL, timeout=15)


class Share:
    """hung_fs.py serving the folder `source` at `mountpoint` until closed, with the rules of `hangs`
    (path -> offset, "offset!" or "list", as hung_fs.py reads them)."""

    def __init__(self, source, mountpoint, hangs):
        os.makedirs(mountpoint, exist_ok=True)
        self.mountpoint = mountpoint
        self.log = mountpoint + ".log"
        with open(mountpoint + ".err", "wb") as err:
            self.process = subprocess.Popen(
                ["/usr/bin/python3", HUNG_FS, source, mountpoint, self.log] +
                ["%s@%s" % rule for rule in hangs.items()], stdin=subprocess.PIPE, stdout=err, stderr=err)
        desktop.wait_for(lambda: mounted(mountpoint) or self.process.poll() is not None, 15, 0.1)
        if not mounted(mountpoint):
            self.close()
            raise RuntimeError("the share did not mount: " + self.errors())

    def events(self, kind=None, path=None):
        """What the program asked of the share, oldest first: (time, kind, path, offset or None)."""
        found = []
        try:
            with open(self.log, encoding="utf-8") as log:
                for line in log:
                    fields = line.rstrip("\n").split("\t")
                    event = (float(fields[0]), fields[1], fields[2], int(fields[3]) if len(fields) > 3 else None)
                    if kind in (None, event[1]) and path in (None, event[2]):
                        found.append(event)
        except OSError:
            pass
        return found

    def errors(self):
        try:
            with open(self.mountpoint + ".err", encoding="utf-8", errors="replace") as err:
                return err.read()[-2000:]
        except OSError:
            return ""

    def close(self):
        """Ends the share: its hung reads fail, it unmounts itself, and its server ends."""
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            pass
        desktop.stop(self.process)
        if mounted(self.mountpoint):  # its server was stopped by force: the kernel still holds the mount
            subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL, timeout=15)


def start_recorded(case, music):
    """The program started from `music` on a desktop with a screen reader's access and a recorder at the
    sound server, all ended with `case`: (desktop, recorder, program, when it was started)."""
    d = desktop.Desktop(accessibility=True)
    case.addCleanup(d.close)
    recorder = d.record()
    case.addCleanup(recorder.close)
    time.sleep(0.3)
    start = time.monotonic()
    program = d.start([os.path.join(music, "qarvel")], cwd=music)
    case.addCleanup(desktop.stop, program)
    return d, recorder, program, start


class HungShareTest(unittest.TestCase):
    def make(self, folder, name, seconds, hz):
        stem, fmt = name.rsplit(".", 1)
        subprocess.run([FIXTURE, folder, stem, fmt, str(seconds), str(hz)], check=True, stdout=subprocess.DEVNULL)

    def lay_out(self):
        """music/: the program and first.wav; then, in this order, a link to share A: 1-stall.flac (hangs
        after its first 64 KiB, some seconds into the song), 2-hang.flac (hangs at its first byte) and
        3-plays.flac, which answers; a link to share B: 1-hang.flac, whose first read hangs and takes the
        whole share down with it (its server gone), and 2-dead.flac; a folder holding after.wav. FLAC,
        since the player opens one from its first 64 KiB, so that the first hang comes while the song
        plays. Returns the music folder and the two shares."""
        unmount_dead_shares()
        root = tempfile.mkdtemp(prefix="qarvel-share-")
        self.addCleanup(shutil.rmtree, root, True)  # registered first, so it runs once all is unmounted
        music, served_a, served_b = (os.path.join(root, n) for n in ("music", "served-a", "served-b"))
        for folder in (music, served_a, served_b):
            os.mkdir(folder)
        self.make(music, "first.wav", FIRST_SECONDS, FIRST)
        shutil.copy(PROGRAM, os.path.join(music, "qarvel"))
        for folder, name in ((served_a, "1-stall.flac"), (served_a, "2-hang.flac"), (served_b, "1-hang.flac"),
                             (served_b, "2-dead.flac")):
            self.make(folder, name, 10, ON_SHARE)
        self.make(served_a, "3-plays.flac", 3, BESIDE)
        self.assertGreater(os.path.getsize(os.path.join(served_a, "1-stall.flac")), 2 * HANG_AT)
        mount_a, mount_b = os.path.join(root, "mount-a"), os.path.join(root, "mount-b")
        share_a = Share(served_a, mount_a, {"1-stall.flac": HANG_AT, "2-hang.flac": 0})
        self.addCleanup(share_a.close)
        share_b = Share(served_b, mount_b, {"1-hang.flac": "0!"})
        self.addCleanup(share_b.close)
        _, _, later = self.in_listing_order(music, [("share-a", lambda p: os.symlink(mount_a, p)),
                                                    ("share-b", lambda p: os.symlink(mount_b, p)),
                                                    ("later", os.mkdir)])
        self.make(later, "after.wav", 10, AFTER)
        self.assertEqual(desktop.first_entry(music), "first.wav")
        return music, share_a, share_b

    @staticmethod
    def in_listing_order(folder, makers):
        """Entries made in `folder` by `makers` ((stem, make(path)) each), which the folder lists in that
        order; returns their paths. The order is the file system's own (a hash of the name, or the order
        of making): names and the order of making are tried until it is the one wanted."""
        for n in range(100):
            paths = [os.path.join(folder, "%s%d" % (stem, n)) for stem, _ in makers]
            steps = list(zip(paths, [make for _, make in makers]))
            for path, make in steps if n % 2 == 0 else reversed(steps):
                make(path)
            names = [os.path.basename(p) for p in paths]
            if [e for e in os.listdir(folder) if e in names] == names:
                return paths
            for path in paths:
                os.unlink(path) if os.path.islink(path) else os.rmdir(path)
        raise RuntimeError("the folder never listed the entries in the order wanted")

    def test_shares_that_stop_answering(self):
        music, share_a, share_b = self.lay_out()
        d = desktop.Desktop(accessibility=True)
        self.addCleanup(d.close)
        recorder = d.record()
        self.addCleanup(recorder.close)
        program = d.start([os.path.join(music, "qarvel")], cwd=music)
        self.addCleanup(desktop.stop, program)
        pid = program.pid
        told = lambda share: "".join("%.3f %s %s%s\n" % (t, kind, path, "" if at is None else " %d" % at)
                                     for t, kind, path, at in share.events())
        shares = lambda: "share A:\n%s\nshare B:\n%s\nthe program printed:\n%s" % (
            told(share_a), told(share_b), d.log_tail())

        icon = d.settled_tray_icon(pid)
        self.assertIsNotNone(icon, "no tray icon")
        d.click_on(icon, times=2)
        self.assertIsNotNone(desktop.wait_for(lambda: d.main_window(pid), 5), "the window did not open")
        watch = d.watch_status(pid)
        self.addCleanup(watch.close)
        first_answer = desktop.wait_for(watch.latest, 20)
        self.assertIsNotNone(first_answer, "the window's status bar never answered over AT-SPI")
        self.assertTrue(desktop.wait_for(recorder.first_sound, 15), "no sound reached the sound server")
        started, _ = recorder.first_sound()

        # The shares' entries pass: about four seconds for the read that stalls mid-song, at most a
        # couple for each file that never answers its first read, none for one on a share known dead.
        def after_sounds():
            recent = recorder.tones(TONES, since=max(0, recorder.frames() - desktop.RATE // 2))
            return recent.count(AFTER) >= 3

        deadline = started + FIRST_SECONDS + 30
        heard = desktop.wait_for(after_sounds, max(deadline - time.monotonic(), 0), 0.2)
        now = time.monotonic()
        silence = watch.longest_silence(first_answer[0], now)
        self.assertTrue(heard, "after.wav never sounded (the window did not answer for up to %.1f s)\n%s"
                        % (silence, shares()))

        stalled = share_a.events("hang", "/1-stall.flac")
        self.assertEqual([e[3] for e in stalled], [HANG_AT], "the song never reached the stall\n" + shares())
        self.assertLess(first_answer[0], stalled[0][0], "the status bar was first read after the share hung")
        # What came before the stall plays: the hang met the song playing, not its opening.
        played = recorder.tones(TONES).count(ON_SHARE) / 10.0
        self.assertGreater(played, 1.0, "1-stall.flac sounded for %.1f s before its stall\n%s" % (played, shares()))
        # A file that hangs costs only itself: share A answers for its other files, which are tried and play.
        tried = share_a.events("hang", "/2-hang.flac")
        self.assertEqual([e[3] for e in tried], [0], "the file beside the stalled one was not tried\n" + shares())
        beside = recorder.tones(TONES).count(BESIDE) / 10.0
        self.assertGreater(beside, 2.0, "3-plays.flac sounded for %.1f s\n%s" % (beside, shares()))
        # From the stall to the next file tried: the stalled read's few seconds of patience (a share that
        # pauses now and then must not skip songs), then the second between entries.
        given = tried[0][0] - stalled[0][0]
        self.assertTrue(3 < given < 12, "from the stall to the next file: %.1f s\n%s" % (given, shares()))
        # A share whose server is gone costs one wait in all: its next file is passed over unopened.
        hung = share_b.events("hang", "/1-hang.flac")
        self.assertEqual([e[3] for e in hung], [0], "share B's file was never tried\n" + shares())
        self.assertEqual(share_b.events("open", "/2-dead.flac"), [],
                         "a file on a share that had stopped answering was opened\n" + shares())
        tones = recorder.tones(TONES)
        _, first_frame = recorder.first_sound()
        after_at = started + (tones.index(AFTER) * (desktop.RATE // 10) - first_frame) / desktop.RATE
        self.assertLess(after_at - hung[0][0], 3.5, "from share B's hang to after.wav: %.1f s, more than one wait\n%s"
                        % (after_at - hung[0][0], shares()))

        # Every answer over AT-SPI comes from the window thread, which also keeps the clock: one wait of
        # about two seconds on the file that does not answer, and none longer, with room for a busy
        # machine. A second wait (the file on the share already stuck), or a window held by a read, is more.
        self.assertLess(silence, 3.0, "the window did not answer for %.1f s (its clock stood still for %.1f s)\n%s"
                        % (silence, watch.longest_still_clock(first_answer[0], now), shares()))

        self.assertEqual(d.closed_by_its_box(program, 3), 0,
                         "the close box did not end the program with success within three seconds\n" + shares())

    def plays_past(self, music, share):
        """Starts the program in `music`, whose first.wav comes before `share` and after.wav after it: the
        first file sounds within 3 s, the icon docks, after.wav sounds next, and the close box ends the
        program within 2 s. Returns what to say of the share and the program when a check fails."""
        d, recorder, program, start = start_recorded(self, music)
        told = lambda: "the share:\n%s\nthe program printed:\n%s" % (
            "".join("%.3f %s %s %s\n" % e for e in share.events()), d.log_tail())
        self.assertTrue(desktop.wait_for(recorder.first_sound, 3, 0.02), "no sound within 3 s\n" + told())
        self.assertLess(recorder.first_sound()[0] - start, 3.0)
        icon = d.settled_tray_icon(program.pid)
        self.assertIsNotNone(icon, "no tray icon\n" + told())
        self.assertTrue(desktop.wait_for(lambda: recorder.tones(TONES).count(AFTER) >= 5, 15, 0.2),
                        "after.wav never sounded\n" + told())
        d.click_on(icon, times=2)
        self.assertIsNotNone(desktop.wait_for(lambda: d.main_window(program.pid), 5), "the window did not open")
        self.assertEqual(d.closed_by_its_box(program, 2), 0,
                         "the close box did not end the program with success within two seconds\n" + told())
        return told

    def test_folder_whose_listing_does_not_answer(self):
        """music/: the program and first.wav; then a link to a share on which the folder stuck/ never
        answers a listing; then a folder holding after.wav. The first file plays at once, the icon docks,
        the search passes over the stuck folder and after.wav plays next; the close box ends the program."""
        unmount_dead_shares()
        root = tempfile.mkdtemp(prefix="qarvel-share-")
        self.addCleanup(shutil.rmtree, root, True)
        music, served = os.path.join(root, "music"), os.path.join(root, "served")
        os.mkdir(music)
        os.makedirs(os.path.join(served, "stuck"))
        self.make(os.path.join(served, "stuck"), "never.wav", 3, ON_SHARE)
        self.make(music, "first.wav", 4, FIRST)
        shutil.copy(PROGRAM, os.path.join(music, "qarvel"))
        mount = os.path.join(root, "mount")
        share = Share(served, mount, {"stuck": "list"})
        self.addCleanup(share.close)
        _, later = self.in_listing_order(music, [("share", lambda p: os.symlink(mount, p)), ("later", os.mkdir)])
        self.make(later, "after.wav", 10, AFTER)
        self.assertEqual(desktop.first_entry(music), "first.wav")

        told = self.plays_past(music, share)
        self.assertEqual([e[3] for e in share.events("hang", "/stuck")], [-1], told())

    def share_gone_before_the_start(self, mounted_inside):
        """music/: the program and first.wav; then a share whose server went before the program started,
        mounted there or reached by a link; then a folder holding after.wav. Nothing on the share answers,
        not even a look at what the link leads to: the first file plays at once all the same, the icon
        docks, after.wav plays next, and the close box ends the program."""
        unmount_dead_shares()
        root = tempfile.mkdtemp(prefix="qarvel-share-")
        self.addCleanup(shutil.rmtree, root, True)
        music, served = os.path.join(root, "music"), os.path.join(root, "served")
        os.mkdir(music)
        os.mkdir(served)
        self.make(served, "kill.wav", 3, ON_SHARE)
        self.make(music, "first.wav", 4, FIRST)
        shutil.copy(PROGRAM, os.path.join(music, "qarvel"))
        at_share = os.mkdir if mounted_inside else (lambda p: os.symlink(os.path.join(root, "mount"), p))
        there, later = self.in_listing_order(music, [("share", at_share), ("later", os.mkdir)])
        readers = []
        self.addCleanup(lambda: [r.wait(10) for r in readers])  # once the share's server is gone
        share = Share(served, there if mounted_inside else os.path.join(root, "mount"), {"kill.wav": "0!"})
        self.addCleanup(share.close)
        self.make(later, "after.wav", 10, AFTER)
        self.assertEqual(desktop.first_entry(music), "first.wav")
        # A read that never answers takes the whole share with it; then the kernel's memory of what the
        # share said runs out, so that every look at it goes to the server that is gone.
        readers.append(subprocess.Popen(["cat", os.path.join(share.mountpoint, "kill.wav")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.addCleanup(readers[-1].kill)
        time.sleep(2.5)

        self.plays_past(music, share)

    def test_share_gone_before_the_start_mounted_inside(self):
        self.share_gone_before_the_start(mounted_inside=True)

    def test_share_gone_before_the_start_behind_a_link(self):
        self.share_gone_before_the_start(mounted_inside=False)


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
