"""The window's worst stall: the longest time the program's window thread does not answer, measured from
outside while the whole program runs on a real desktop (X server, notification area, PulseAudio with a
null sink), in each situation that could hold that thread: playing, an entry change, a file whose reads
hang from its first byte, a read that hangs mid-song (a FUSE share of our own), a sound server stopped
(SIGSTOP) when play is pressed, and a sound server killed and started again mid-song.

The window is pinged every 5 ms with _NET_WM_PING, which a window manager uses to tell a hung window and
which the toolkit answers on the window's thread; the worst answer time over a span is the longest that
thread was held in it. The reference, in the same run: the same measurement while the player is paused
and nothing happens. Printed: each situation's worst stall in milliseconds and as a ratio to the
reference.

Usage: stall_bench.py [BUILD_DIR]      (default: build)
Environment: TRIALS (1): runs of each situation; the worst of them is reported.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from Xlib import X, display as xdisplay, protocol

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import desktop  # noqa: E402

HUNG_FS = os.path.join(ROOT, "tests", "e2e", "hung_fs.py")
TRIALS = int(os.environ.get("TRIALS", "1"))


class PingWatch:
    """Pings a window every `interval` seconds on an X connection of its own and keeps when each ping
    was sent and answered."""

    def __init__(self, display_name, window_id, interval=0.005):
        self.x = xdisplay.Display(display_name)
        self.root = self.x.screen().root
        # The answer goes to the root window, to whoever listens for its changes there.
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
        self.window = self.x.create_resource_object("window", window_id)
        self.protocols = self.x.intern_atom("WM_PROTOCOLS")
        self.ping = self.x.intern_atom("_NET_WM_PING")
        self.interval = interval
        self.sent = {}       # number -> time sent, until answered
        self.answered = []   # (sent, answered)
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _send(self, number):
        event = protocol.event.ClientMessage(window=self.window, client_type=self.protocols,
                                             data=(32, [self.ping, number, self.window.id, 0, 0]))
        with self.lock:
            self.sent[number] = time.monotonic()
        self.window.send_event(event, event_mask=0)
        self.x.flush()

    def _take_answers(self):
        while self.x.pending_events():
            event = self.x.next_event()
            if event.type != X.ClientMessage or event.client_type != self.protocols:
                continue
            fields = event.data[1]
            if fields[0] != self.ping:
                continue
            now = time.monotonic()
            with self.lock:
                sent = self.sent.pop(fields[1], None)
                if sent is not None:
                    self.answered.append((sent, now))

    def _run(self):
        number = 1
        while not self.stopped.is_set():
            self._send(number)
            number += 1
            due = time.monotonic() + self.interval
            while time.monotonic() < due:
                self._take_answers()
                time.sleep(0.001)

    def worst(self, start, end):
        """The longest answer time of the pings sent from `start` to `end`; one never answered counts
        until now."""
        now = time.monotonic()
        with self.lock:
            times = [a - s for s, a in self.answered if start <= s <= end]
            times += [now - s for s in self.sent.values() if start <= s <= end]
        return max(times) if times else float("inf")

    def close(self):
        self.stopped.set()
        self.thread.join(2)
        self.x.close()


class Share:
    """A FUSE file system of ours over `source`, whose reads of the files in `hangs` ({name: offset})
    hang from that offset until it is unmounted."""

    def __init__(self, source, hangs):
        self.mount = tempfile.mkdtemp(prefix="qarvel-stall-share-")
        self.log = os.path.join(self.mount + ".log")
        rules = ["%s@%d" % (name, offset) for name, offset in hangs.items()]
        self.process = subprocess.Popen(["/usr/bin/python3", HUNG_FS, source, self.mount, self.log] + rules,
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not desktop.wait_for(lambda: os.path.ismount(self.mount), 10):
            self.close()
            raise RuntimeError("the FUSE share did not mount")

    def close(self):
        if self.process.stdin:
            self.process.stdin.close()  # hung reads fail, so the unmount can go through
        subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)
        desktop.stop(self.process)
        shutil.rmtree(self.mount, ignore_errors=True)
        if os.path.exists(self.log):
            os.remove(self.log)


def tone(fixture, folder, stem, seconds, hz):
    subprocess.run([fixture, folder, stem, "wav", str(seconds), str(hz)], check=True, stdout=subprocess.DEVNULL)


class Run:
    """The program from a music folder of its own on a desktop of its own, its window shown and pinged."""

    def __init__(self, program, music):
        self.desktop = desktop.Desktop()
        self.program = self.desktop.start([os.path.join(music, "qarvel")], cwd=music)
        icon = self.desktop.settled_tray_icon(self.program.pid)
        if not icon:
            self.close()
            raise RuntimeError("no tray icon")
        self.desktop.click_on(icon, times=2)
        self.window = desktop.wait_for(lambda: self.desktop.main_window(self.program.pid), 10)
        if not self.window:
            self.close()
            raise RuntimeError("the window did not open")
        self.watch = PingWatch(self.desktop.env["DISPLAY"], self.window["id"].id)
        time.sleep(0.5)

    def play_pause(self):
        self.desktop.click(*self.desktop.play_pause_button(self.window))

    def span(self, seconds):
        start = time.monotonic()
        time.sleep(seconds)
        return self.watch.worst(start, time.monotonic())

    def close(self):
        if getattr(self, "watch", None):
            self.watch.close()
        if getattr(self, "program", None):
            desktop.stop(self.program)
        self.desktop.close()


def music_folder(program, fixture, build):
    folder = tempfile.mkdtemp(prefix="qarvel-stall-music-")
    shutil.copy(program, os.path.join(folder, "qarvel"))
    build(folder)
    return folder


def idle(run):
    run.play_pause()
    time.sleep(1)
    return run.span(4)


def playing(run):
    time.sleep(1)
    return run.span(4)


def entry_changes(run):
    return run.span(8)


def server_hung_at_play(run):
    run.play_pause()
    pid = run.program.pid
    if not desktop.wait_for(lambda: run.desktop.streams_of(pid) == 0, 15, 0.2):
        raise RuntimeError("the player kept the device while paused")
    run.desktop.stall_sound_server()
    try:
        start = time.monotonic()
        run.play_pause()
        time.sleep(5)
    finally:
        run.desktop.stall_sound_server(False)
    time.sleep(3)
    return run.watch.worst(start, time.monotonic())


def server_restart(run):
    time.sleep(1)
    start = time.monotonic()
    run.desktop.kill_sound_server()
    time.sleep(2)
    run.desktop.start_sound_server()
    time.sleep(3)
    return run.watch.worst(start, time.monotonic())


def hung_share(run):
    """A first entry, then an entry on a share whose reads hang, then one elsewhere: through to that one."""
    return run.span(16)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    program, fixture = os.path.join(build, "app", "qarvel"), os.path.join(build, "tests", "fixture")
    for path in (program, fixture):
        if not os.access(path, os.X_OK):
            sys.exit("build first: scripts/build.sh build (missing %s)" % path)

    def plain(seconds):
        return lambda folder: [tone(fixture, folder, "t%d" % i, seconds, hz) for i, hz in enumerate((440, 660, 880))]

    situations = [
        ("paused (reference)", plain(10), idle, None),
        ("playing", plain(10), playing, None),
        ("entry changes", plain(2), entry_changes, None),
        ("server hung at play", plain(20), server_hung_at_play, None),
        ("server restarted", plain(20), server_restart, None),
        ("file hung at its first byte", None, hung_share, 0),
        # 1 MiB: six seconds into the song, well past what opening it reads
        ("read hung mid-song", None, hung_share, 1 << 20),
    ]
    results = []
    for name, make, measure, hang_at in situations:
        worst = 0.0
        for _ in range(TRIALS):
            share = None
            holder = tempfile.mkdtemp(prefix="qarvel-stall-source-")
            try:
                if hang_at is None:
                    folder = music_folder(program, fixture, make)
                else:
                    tone(fixture, holder, "shared", 12, 660)
                    share = Share(holder, {"shared.wav": hang_at})

                    def layout(folder):
                        tone(fixture, folder, "a", 2, 440)  # the folder's own file comes first
                        os.symlink(share.mount, os.path.join(folder, "m-share"))
                        os.mkdir(os.path.join(folder, "z-local"))
                        tone(fixture, os.path.join(folder, "z-local"), "z", 6, 880)
                    folder = music_folder(program, fixture, layout)
                run = Run(program, folder)
                try:
                    worst = max(worst, measure(run))
                finally:
                    run.close()
                    shutil.rmtree(folder, ignore_errors=True)
            finally:
                if share:
                    share.close()
                shutil.rmtree(holder, ignore_errors=True)
        results.append((name, worst))
        print("%-30s %8.1f ms" % (name, worst * 1000), flush=True)

    reference = results[0][1]
    print()
    print("%-30s %10s %10s" % ("situation", "worst, ms", "x paused"))
    for name, worst in results:
        print("%-30s %10.1f %10.1f" % (name, worst * 1000, worst / reference if reference > 0 else float("inf")))


if __name__ == "__main__":
    main()
