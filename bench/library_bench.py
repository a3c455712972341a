"""Start-up against the size of the music library: the time from starting the program to its first sound at
the sound server and to its tray icon, with one playable file at the top of the folder alone, and with
10,000, 100,000 and 1,000,000 more entries below it (empty files named like music, 100 a folder), page
cache warm and dropped, in one run; the reference is the one-file folder in the same run. Then, on the
largest tree: the search's own throughput against reading the same listings alone (bench/scan_bench), the
window's worst stall while the search fills its list (pinged as bench/stall_bench.py does) against the
same player on the one-file folder, and the memory each entry of the list costs. Last, the window's worst
stall while the search lists the largest tree through a share of the test's own (tests/e2e/hung_fs.py),
on which it is sure to be still searching when the window opens.

Usage: library_bench.py [BUILD_DIR]      (default: build)
Environment: TRIALS (3): runs of each case, the median reported; SIZES ("10000 100000 1000000");
COLD (1): also with the page cache dropped before each run (needs root); WORK: where the trees are made
(default: /var/tmp, a disk rather than memory).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import desktop  # noqa: E402
from stall_bench import PingWatch  # noqa: E402
from test_hung_share import Share, unmount_dead_shares  # noqa: E402

TRIALS = int(os.environ.get("TRIALS", "3"))
SIZES = [int(n) for n in os.environ.get("SIZES", "10000 100000 1000000").split()]
COLD = os.environ.get("COLD", "1") == "1"
PER_FOLDER = 100


def library(work, program, first, size):
    """A music folder: the program, the playable "01 first.mp3", and `size` empty files named like music,
    PER_FOLDER a folder, a hundred folders to a group."""
    folder = os.path.join(work, "lib%d" % size)
    os.makedirs(folder)
    shutil.copy(program, os.path.join(folder, "qarvel"))
    shutil.copy(first, os.path.join(folder, "01 first.mp3"))
    for i in range(size):
        if i % PER_FOLDER == 0:
            leaf = os.path.join(folder, "albums", "g%d" % (i // (PER_FOLDER * 100)), "a%d" % (i // PER_FOLDER))
            os.makedirs(leaf)
        os.close(os.open(os.path.join(leaf, "track %d.mp3" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    return folder


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def start_once(d, folder):
    """(seconds to the first sound, seconds to the tray icon) of one start from `folder`."""
    recorder = d.record()
    try:
        time.sleep(0.3)
        start = time.monotonic()
        program = d.start([os.path.join(folder, "qarvel")], cwd=folder)
        icon_at = None
        try:
            while time.monotonic() - start < 30:
                if icon_at is None and d.tray_icon(program.pid):
                    icon_at = time.monotonic()
                if icon_at is not None and recorder.first_sound():
                    break
                time.sleep(0.005)
        finally:
            desktop.stop(program)
        heard = recorder.first_sound()
        if not heard or icon_at is None:
            raise RuntimeError("no sound or no icon from %s" % folder)
        return heard[0] - start, icon_at - start
    finally:
        recorder.close()


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def while_scanning(d, folder, seconds, share=None):
    """The window's worst stall (s) over `seconds` from the window's opening, which comes as soon as the
    icon does, the program's resident memory (KiB) at the end, and the folders `share` (if any) listed
    within those seconds."""
    program = d.start([os.path.join(folder, "qarvel")], cwd=folder)
    listed = lambda: len(share.events("list")) if share else 0
    try:
        icon = d.settled_tray_icon(program.pid)
        d.click_on(icon, times=2)
        window = desktop.wait_for(lambda: d.main_window(program.pid), 10, 0.02)
        if not window:
            raise RuntimeError("the window did not open")
        watch = PingWatch(d.env["DISPLAY"], window["id"].id)
        try:
            start, before = time.monotonic(), listed()
            time.sleep(seconds)
            return watch.worst(start, time.monotonic()), resident_kib(program.pid), listed() - before
        finally:
            watch.close()
    finally:
        desktop.stop(program)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    program = os.path.join(build, "app", "qarvel")
    fixture = os.path.join(build, "tests", "fixture")
    scan_bench = os.path.join(build, "bench", "scan_bench")
    work = tempfile.mkdtemp(prefix="qarvel-library-", dir=os.environ.get("WORK", "/var/tmp"))
    try:
        subprocess.run([fixture, work, "first", "mp3", "10", "440"], check=True, stdout=subprocess.DEVNULL)
        first = os.path.join(work, "first.mp3")
        made = time.monotonic()
        folders = {0: library(work, program, first, 0)}
        for size in SIZES:
            folders[size] = library(work, program, first, size)
        print("trees made in %.0f s" % (time.monotonic() - made))

        d = desktop.Desktop(tray=True)
        try:
            start_once(d, folders[0])  # the desktop's first start warms it up
            caches = [("warm", False)] + ([("cold", True)] if COLD else [])
            for name, cold in caches:
                print("%s page cache: median of %d starts (ms), ratio to the one-file folder" % (name, TRIALS))
                print("  %-22s %12s %8s %12s %8s" % ("entries below", "first sound", "ratio", "tray icon", "ratio"))
                reference = None
                runs = {size: [] for size in [0] + SIZES}
                for _ in range(TRIALS):  # the sizes in turn, so that a drift of the machine meets them all
                    for size in runs:
                        if cold:
                            drop_caches()
                        else:
                            subprocess.run(["find", folders[size]], stdout=subprocess.DEVNULL, check=True)
                        runs[size].append(start_once(d, folders[size]))
                for size in runs:
                    sound = statistics.median(r[0] for r in runs[size])
                    icon = statistics.median(r[1] for r in runs[size])
                    if reference is None:
                        reference = (sound, icon)
                    print("  %-22s %12.0f %8.2f %12.0f %8.2f" % (
                        "one file" if size == 0 else "{:,}".format(size), sound * 1000, sound / reference[0],
                        icon * 1000, icon / reference[1]))

            largest = max(SIZES)
            out = subprocess.run([scan_bench, "walk", folders[largest]], check=True, capture_output=True,
                                 text=True).stdout
            fields = dict(f.split("=") for f in out.split())
            floor, scan = float(fields["floor_ms"]), float(fields["scan_ms"])
            print("the search on {:,} entries (warm): {:.0f} ms, the listings alone {:.0f} ms: throughput "
                  "{:.2f} of the listings'".format(largest, scan, floor, floor / scan))

            span = max(3.0, 3 * scan / 1000)
            stalls, reference_stalls, memory = [], [], None
            for _ in range(TRIALS):
                worst, rss, _ = while_scanning(d, folders[largest], span)
                stalls.append(worst)
                small_worst, small_rss, _ = while_scanning(d, folders[0], span)
                reference_stalls.append(small_worst)
                memory = (rss - small_rss) * 1024 / largest
            paths = 0
            for dirpath, _, names in os.walk(folders[largest]):
                paths += sum(len(os.path.join(dirpath, n).encode()) for n in names if n.endswith(".mp3"))
            print("the window's worst stall over %.1f s from its opening, median of %d (ms): %.0f while the "
                  "search fills the list, %.0f with one file (ratio %.2f)" % (
                      span, TRIALS, statistics.median(stalls) * 1000, statistics.median(reference_stalls) * 1000,
                      statistics.median(stalls) / statistics.median(reference_stalls)))
            print("memory per entry: %.0f bytes, for paths of %.0f bytes on average" % (
                memory, paths / (largest + 1)))

            # On a local disk the search may be over before the window is open; through a share on which
            # every look-up is a round trip it is sure to be going on while the window is pinged.
            unmount_dead_shares()
            share = Share(folders[max(SIZES)], os.path.join(work, "mount"), {})
            try:
                music = os.path.join(work, "share-music")
                os.mkdir(music)
                shutil.copy(program, os.path.join(music, "qarvel"))
                shutil.copy(first, os.path.join(music, "01 first.mp3"))
                os.symlink(share.mountpoint, os.path.join(music, "library"))
                runs = [while_scanning(d, music, span, share) for _ in range(TRIALS)]
                print("the window's worst stall over %.1f s from its opening while the search lists a share "
                      "(%s folders listed meanwhile), median of %d (ms): %.0f" % (
                          span, "/".join(str(r[2]) for r in runs), TRIALS,
                          statistics.median(r[0] for r in runs) * 1000))
            finally:
                share.close()
        finally:
            d.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
