"""A desktop of real parts for driving the whole program from outside: an X server (Xvfb), optionally a
notification area (trayer), and a sound server whose only sink is a null sink that a recorder listens
to: PulseAudio, or PipeWire with its session manager (WirePlumber) and its PulseAudio service, as
current desktops run it. Everything is started here, as children of this process, and stopped by
process id.

Used by the end-to-end test and by the benchmarks that time the program as a user meets it.
"""

import array
import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from Xlib import X, XK, display as xdisplay, protocol
from Xlib.error import XError
from Xlib.ext import xtest

RATE = 44100
SINK = "qarvel_null"
# The sound servers a desktop may run; the tests that are about sound run under each.
SERVERS = ("pulseaudio", "pipewire")
TITLE = "Qarvel媒体播放器"
SNI_ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"


MASKS = (".mp3", ".flac", ".ape", ".wav", ".wma")


def first_entry(folder):
    """What the program plays first: the folder's own first audio file in the order the system lists them."""
    for name in os.listdir(folder):
        if name.lower().endswith(MASKS) and os.path.isfile(os.path.join(folder, name)):
            return name
    return None


def make_music(program, fixture, tones, seconds, tags=None):
    """A new music folder holding the program and, for each name.ext of `tones`, a steady tone of its Hz
    lasting `seconds`, with the fixture tool's TAG=VALUE arguments in `tags`[name] if any. Returns the
    folder's path."""
    folder = tempfile.mkdtemp(prefix="qarvel-music-")
    for name, hz in tones.items():
        stem, fmt = name.rsplit(".", 1)
        subprocess.run([fixture, folder, stem, fmt, str(seconds), str(hz)] + list((tags or {}).get(name, [])),
                       check=True, stdout=subprocess.DEVNULL)
    shutil.copy(program, os.path.join(folder, "qarvel"))
    return folder


def wait_for(predicate, timeout, step=0.05):
    """The predicate's first true value within `timeout` seconds, else None."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(step)


def stop(process, grace=3.0):
    """Ends a child: politely first, then for good. Returns its exit status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
    status = process.wait()
    for pipe in (process.stdout, process.stderr):
        if pipe:
            pipe.close()
    return status


class Recorder:
    """Records the null sink's monitor from now on, noting when each piece arrived."""

    def __init__(self, env):
        self._process = subprocess.Popen(
            ["parec", "--device=%s.monitor" % SINK, "--format=s16le", "--rate=%d" % RATE, "--channels=2",
             "--latency-msec=10"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self._data = bytearray()
        self._first_sound = None  # (monotonic time, frame index)
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self._process.stdout.fileno(), 4096)
            except (OSError, ValueError):  # closed under it by close()
                return
            if not chunk:
                return
            now = time.monotonic()
            with self._lock:
                start = len(self._data) // 4
                self._data += chunk
                if self._first_sound is None:
                    samples = array.array("h", bytes(chunk[: len(chunk) // 4 * 4]))
                    for i, s in enumerate(samples):
                        if s:
                            self._first_sound = (now, start + i // 2)
                            break

    def first_sound(self):
        """(arrival time, frame) of the first sample that is not silence, or None."""
        with self._lock:
            return self._first_sound

    def frames(self):
        with self._lock:
            return len(self._data) // 4

    def left(self, start, count):
        with self._lock:
            samples = array.array("h", bytes(self._data[start * 4:(start + count) * 4]))
        return samples[0::2]

    def tones(self, candidates, window=RATE // 10, floor=0.05, since=0):
        """Which of `candidates` (Hz) sounds in each `window` frames recorded so far (from frame `since`),
        None for silence."""
        found = []
        for start in range(since, self.frames() - window + 1, window):
            samples = self.left(start, window)
            levels = {hz: tone_level(samples, hz) for hz in candidates}
            best = max(levels, key=levels.get)
            found.append(best if levels[best] > floor else None)
        return found

    def pitches(self, window=RATE // 20, since=0, floor=1000):
        """The pitch (Hz) of each `window` frames recorded so far (from frame `since`), from the spacing of
        its rising zero crossings; None where it is silent (no sample beyond `floor`)."""
        found = []
        for start in range(since, self.frames() - window + 1, window):
            found.append(pitch(self.left(start, window), floor))
        return found

    def close(self):
        stop(self._process)
        self._thread.join(2)


def pitch(samples, floor=1000):
    """The pitch (Hz) of a tone in the samples, from its first and last rising zero crossings, each placed
    between two samples by linear interpolation; None when it is silent or too low to cross twice."""
    if max(map(abs, samples), default=0) <= floor:
        return None
    crossings = [i + a / (a - b) for i, (a, b) in enumerate(zip(samples, samples[1:])) if a < 0 <= b]
    if len(crossings) < 3:
        return None
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])


class StatusWatch:
    """The main window's status bar as a screen reader keeps reading it over AT-SPI (atspi_watch.py, on a
    Desktop with accessibility): when each answer came (time.monotonic()) and what the three panels said
    then, each without the name a screen reader says first. Answers come through the program's window
    thread, so their gaps are the times that thread was held."""

    def __init__(self, env, pid, interval=0.1):
        self._process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_watch.py"),
             str(pid), str(interval)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._samples = []  # (time, (clock, status, file))
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for line in self._process.stdout:
                fields = line.decode("utf-8", "replace").rstrip("\n").split("\t")
                if len(fields) == 4:
                    with self._lock:
                        self._samples.append((float(fields[0]), tuple(f.split("：", 1)[-1] for f in fields[1:])))
        except (OSError, ValueError):  # closed under it by close()
            return

    def samples(self, start=0.0, end=float("inf")):
        with self._lock:
            return [s for s in self._samples if start <= s[0] <= end]

    def latest(self):
        """(time, (clock, status, file)) of the last answer, or None."""
        with self._lock:
            return self._samples[-1] if self._samples else None

    def wait_for_status(self, predicate, timeout, since=0.0):
        """The first answer after `since` whose status panel satisfies `predicate`, within `timeout`."""
        def seen():
            return next((s for s in self.samples(since) if predicate(s[1][1])), None)
        return wait_for(seen, timeout)

    def longest_silence(self, start, end):
        """The longest time between answers from `start` to `end`, those two counting as answers."""
        times = [start] + [t for t, _ in self.samples(start, end)] + [end]
        return max(b - a for a, b in zip(times, times[1:]))

    def longest_still_clock(self, start, end):
        """The longest time from `start` to `end` over which the clock panel was not seen to change."""
        moments, last = [start], None
        for t, (clock, _, _) in self.samples(start, end):
            if last is not None and clock != last:
                moments.append(t)
            last = clock
        moments.append(end)
        return max(b - a for a, b in zip(moments, moments[1:]))

    def close(self):
        stop(self._process)
        self._thread.join(2)


def gap(window, x, y):
    """How far the point (x, y) lies outside `window`, in pixels; 0 inside it."""
    dx = max(window["x"] - x, 0, x - (window["x"] + window["width"] - 1))
    dy = max(window["y"] - y, 0, y - (window["y"] + window["height"] - 1))
    return math.hypot(dx, dy)


def centre(window):
    return window["x"] + window["width"] // 2, window["y"] + window["height"] // 2


def tone_level(samples, hz):
    """Strength of `hz` in the samples (Goertzel); a full-scale sine scores about 1."""
    k = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x / 32768.0 + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / max(len(samples), 1)


class Desktop:
    def __init__(self, tray=True, width=1024, height=768, paced=True, suspend=False, bus=False, sni=False,
                 notifications=None, wayland=False, accessibility=False, server="pulseaudio"):
        """A desktop of: an X server; an XEmbed notification area (`tray`); a sound server (`server`, one
        of SERVERS); and, on request,
        a session bus (`bus`) with a StatusNotifierItem host (`sni`), a notification service
        (`notifications`, with the host unless told), the accessibility bus (`accessibility`), and a
        headless Wayland compositor that programs started here then use (`wayland`)."""
        self.dir = tempfile.mkdtemp(prefix="qarvel-desktop-")
        self._children = []
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                 "SDL_AUDIODRIVER", "PULSE_SERVER", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON")}
        notifications = sni if notifications is None else notifications
        try:
            self._start_x(width, height)
            if tray:
                self._start_tray()
            self._start_sound(server, paced, suspend)
            if bus or sni or notifications or accessibility:
                self._start_bus()
            if sni or notifications:
                self._start_sni_host(sni, notifications)
            if accessibility:
                self._start_accessibility()
            if wayland:
                self._start_wayland()
        except Exception:
            self.close()
            raise

    # --- the parts ---

    def _spawn(self, args, env=None, **kwargs):
        """Starts a part of the desktop, stopped with it; in the desktop's environment unless given one."""
        process = subprocess.Popen(args, env=env or self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   **kwargs)
        self._children.append(process)
        return process

    def _start_x(self, width, height):
        read, write = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (width, height),
                     "-nolisten", "tcp", "-noreset"], pass_fds=(write,))
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n"):
                byte = pipe.read(1)
                if not byte:
                    raise RuntimeError("Xvfb did not start")
                number += byte
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.x = xdisplay.Display(self.env["DISPLAY"])
        self.root = self.x.screen().root

    def _start_tray(self):
        self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                     "--SetDockType", "true", "--transparent", "false"])
        owner = self.x.intern_atom("_NET_SYSTEM_TRAY_S%d" % self.x.get_default_screen())
        if not wait_for(lambda: self.x.get_selection_owner(owner) != X.NONE, 10):
            raise RuntimeError("trayer did not take the notification area")

    def _start_sound(self, server, paced, suspend):
        runtime = os.path.join(self.dir, "runtime")
        home = os.path.join(self.dir, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        self.server = server
        # PipeWire's PulseAudio service listens where its clients look by default.
        self._socket = os.path.join(runtime, "native" if server == "pulseaudio" else "pulse/native")
        self.env.update(XDG_RUNTIME_DIR=runtime, HOME=home, PULSE_SERVER="unix:" + self._socket)
        self._paced = paced
        self._suspend = suspend
        self._pipewire_parts = []
        self.start_sound_server()

    def start_sound_server(self):
        """Starts the sound server (again, after kill_sound_server) and waits until it answers."""
        if self.server == "pipewire":
            self._start_pipewire()
        else:
            self._start_pulseaudio()
        ready = lambda: subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL).returncode == 0
        if not wait_for(ready, 15, 0.1):
            raise RuntimeError("the sound server did not start")
        if self.server == "pipewire":
            # The null sink of the test's own, made as a desktop user makes one, through the server's
            # PulseAudio service; the session manager links new streams to the default sink.
            # With `suspend`, an idle sink suspends after a second, as with PulseAudio here.
            timeout = "sink_properties=session.suspend-timeout-seconds=%d" % (1 if self._suspend else 5)
            self.pactl("load-module", "module-null-sink", "sink_name=%s" % SINK, "rate=%d" % RATE, timeout)
            if not wait_for(lambda: self.sink_state() is not None, 10, 0.1):
                raise RuntimeError("the null sink did not come")
        subprocess.run(["pactl", "set-default-sink", SINK], env=self.env, check=True)
        # A null sink renders up to two seconds ahead unless a client asks for less; a silent stream
        # that asks for 10 ms makes sound arrive when it is sent, which timing the first sound needs. It
        # also makes the server ask every client for data every 10 ms, which a cost measurement does not
        # want: `paced` chooses. PipeWire's null sink runs at its graph's pace whatever its clients ask.
        if self._paced and self.server == "pulseaudio":
            self._spawn(["pacat", "--latency-msec=10", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
                         "/dev/zero"])

    def _start_pulseaudio(self):
        modules = ["-L", "module-null-sink sink_name=%s" % SINK,
                   "-L", "module-native-protocol-unix socket=%s" % self._socket]
        if self._suspend:  # an idle sink suspends after a second, as a desktop's sound server does
            modules += ["-L", "module-suspend-on-idle timeout=1"]
        # Without a session bus named, the server would launch one of its own on the X display (which
        # then outlives the desktop, and which a program started later would find and use).
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS=self.env.get("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"))
        self.sound_server = self._spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--disallow-exit", "--disable-shm=true"] + modules, env=env)

    def _start_pipewire(self):
        """PipeWire as a desktop session starts it: the server, its session manager and its PulseAudio
        service, on a session bus of their own. `sound_server` is the server itself, the process that
        runs the sound graph: stopping it stalls every stream while its PulseAudio service still answers."""
        env = dict(self.env)
        if "DBUS_SESSION_BUS_ADDRESS" not in env:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.new_bus()
        self.sound_server = self._spawn(["pipewire"], env=env)
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "pipewire-0")
        if not wait_for(lambda: os.path.exists(socket), 10, 0.05):
            raise RuntimeError("PipeWire did not start")
        self._pipewire_parts = [self._spawn(["wireplumber"], env=env), self._spawn(["pipewire-pulse"], env=env)]

    def server_pids(self):
        """The process ids of the sound server's parts."""
        return [p.pid for p in [self.sound_server] + self._pipewire_parts]

    def kill_sound_server(self):
        """Ends the sound server at once, as a crash does; its clients lose their streams."""
        for process in [self.sound_server] + self._pipewire_parts:
            process.kill()
            process.wait()

    def stall_sound_server(self, stalled=True):
        """Stops the sound server (SIGSTOP) or lets it go on (SIGCONT): a hung server, as clients meet it."""
        self.sound_server.send_signal(signal.SIGSTOP if stalled else signal.SIGCONT)

    def pactl(self, *args):
        """What pactl prints, as text."""
        return subprocess.run(["pactl"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout.decode("utf-8", "replace")

    def sink_state(self):
        """The null sink's state: RUNNING, IDLE or SUSPENDED."""
        for line in self.pactl("list", "sinks", "short").splitlines():
            fields = line.split()
            if len(fields) >= 5 and fields[1] == SINK:
                return fields[-1]
        return None

    def streams_of(self, pid):
        """How many playback streams process `pid` has on the sound server."""
        return self.pactl("list", "sink-inputs").count('application.process.id = "%d"' % pid)

    def _start_bus(self):
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.new_bus()

    def new_bus(self):
        """Starts another session bus, stopped with the desktop, and returns its address."""
        read, write = os.pipe()
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=%d" % write],
                    pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as pipe:
            address = pipe.readline().strip()
        if not address:
            raise RuntimeError("a session bus did not start")
        return address

    def _start_sni_host(self, watcher, notifications):
        self._sni_log = os.path.join(self.dir, "sni.jsonl")
        args = ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_host.py"),
                self._sni_log]
        if not watcher:
            args.append("--no-watcher")
        if not notifications:
            args.append("--no-notifications")
        self._spawn(args)
        if not wait_for(lambda: self.sni_events("ready"), 15):
            raise RuntimeError("the StatusNotifierItem host did not start")

    def sni_events(self, kind=None):
        """What the StatusNotifierItem host and the notification service took, oldest first."""
        try:
            with open(self._sni_log, encoding="utf-8") as log:
                events = [json.loads(line) for line in log if line.strip()]
        except OSError:
            return []
        return [e for e in events if kind is None or e["event"] == kind]

    def sni_property(self, service, name):
        """A property of the StatusNotifierItem that `service` (a bus name) shows, as gdbus prints it."""
        return self.gdbus("call", "--dest", service, "--object-path", "/StatusNotifierItem",
                          "--method", "org.freedesktop.DBus.Properties.Get", SNI_ITEM, name)

    def sni_menu(self, service):
        """The item's menu as a host reads it to draw it: its object path and its entries, (id, label or "-"
        for a separator), in order, the hidden ones left out."""
        path = re.search(r"objectpath '([^']+)'", self.sni_property(service, "Menu")).group(1)
        layout = self.gdbus("call", "--dest", service, "--object-path", path,
                            "--method", DBUSMENU + ".GetLayout", "--", "0", "-1", "@as []")
        entries = []
        for number, properties in re.findall(r"<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>", layout):
            if "'separator'" in properties:
                entries.append((int(number), "-"))
            elif "'visible': <false>" not in properties:
                entries.append((int(number), re.search(r"'label': <'([^']*)'>", properties).group(1)))
        return path, entries

    def _start_accessibility(self):
        """The accessibility bus, as a desktop session starts it, with Qt's bridge told to use it."""
        self._spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        registered = lambda: "org.a11y.Bus" in self.gdbus("call", "--dest", "org.freedesktop.DBus",
                                                           "--object-path", "/org/freedesktop/DBus",
                                                           "--method", "org.freedesktop.DBus.ListNames")
        if not wait_for(registered, 15, 0.1):
            raise RuntimeError("the accessibility bus did not start")
        self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    def _start_wayland(self):
        socket = "wayland-qarvel"
        self._spawn(["weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"])
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], socket)
        if not wait_for(lambda: os.path.exists(path), 15, 0.1):
            raise RuntimeError("the Wayland compositor did not start")
        self.env.update(WAYLAND_DISPLAY=socket, QT_QPA_PLATFORM="wayland")
        # Under the sanitizers: the graphics libraries a Wayland client loads are built without frame
        # pointers, and some are unloaded before the end. Their leaks are traced by the slow unwinder,
        # so that the suppressions, which name those libraries, find them.
        if "LSAN_OPTIONS" in self.env:
            self.env["LSAN_OPTIONS"] += ":fast_unwind_on_malloc=0"

    def gdbus(self, *args):
        """What `gdbus ... --session` prints, as text; empty when the call fails."""
        done = subprocess.run(["gdbus"] + [args[0], "--session"] + list(args[1:]), env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20)
        return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else ""

    def record(self):
        return Recorder(self.env)

    def watch_status(self, pid):
        return StatusWatch(self.env, pid)

    def start(self, args, cwd, log="program.log", env=None):
        """Starts a program on this desktop, as a user would, in the desktop's environment unless given
        one; what it prints goes to `self.log`."""
        self.log = os.path.join(self.dir, log)
        with open(self.log, "wb") as log:
            return subprocess.Popen(args, cwd=cwd, env=env or self.env, stdout=log, stderr=subprocess.STDOUT)

    def log_tail(self, lines=40):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    def close(self):
        for process in reversed(self._children):
            stop(process)
        if getattr(self, "x", None):
            try:
                self.x.close()
            except Exception:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- windows ---

    def windows(self, pid):
        """Every window of process `pid`: dicts of id, name, viewable, x, y, width, height, embedded."""
        pid_atom = self.x.intern_atom("_NET_WM_PID")
        name_atom = self.x.intern_atom("_NET_WM_NAME")
        found = []

        def visit(window, parent_is_root):
            try:
                children = window.query_tree().children
            except XError:
                return
            for child in children:
                try:
                    owner = child.get_full_property(pid_atom, X.AnyPropertyType)
                    if owner and owner.value[0] == pid:
                        geometry = child.get_geometry()
                        at = child.translate_coords(self.root, 0, 0)
                        name = child.get_full_property(name_atom, 0)
                        found.append({
                            "id": child,
                            "name": name.value.decode("utf-8", "replace") if name else "",
                            "viewable": child.get_attributes().map_state == X.IsViewable,
                            "x": -at.x, "y": -at.y, "width": geometry.width, "height": geometry.height,
                            "embedded": not parent_is_root,
                        })
                except XError:
                    continue
                visit(child, False)

        visit(self.root, True)
        return found

    def main_window(self, pid):
        """The program's main window while it is shown, else None."""
        for w in self.windows(pid):
            if w["viewable"] and w["name"].startswith(TITLE) and w["width"] >= 300 and not w["embedded"]:
                return w
        return None

    def tray_icon(self, pid):
        """The program's icon as embedded in the notification area, else None."""
        for w in self.windows(pid):
            if w["viewable"] and w["embedded"] and w["width"] <= 64 and w["height"] <= 64:
                return w
        return None

    def balloon(self, pid):
        """The icon's balloon while it is shown, else None: the program's tooltip window on the screen."""
        kind = self.x.intern_atom("_NET_WM_WINDOW_TYPE")
        tooltip = self.x.intern_atom("_NET_WM_WINDOW_TYPE_TOOLTIP")
        for w in self.windows(pid):
            if w["viewable"] and not w["embedded"]:
                try:
                    types = w["id"].get_full_property(kind, X.AnyPropertyType)
                except XError:
                    continue
                if types and tooltip in types.value:
                    return w
        return None

    def settled_tray_icon(self, pid, timeout=15):
        """The tray icon once the notification area has stopped moving it about, else None."""
        last = [None]

        def same_twice():
            icon = self.tray_icon(pid)
            place = icon and (icon["x"], icon["y"], icon["width"], icon["height"])
            settled = place is not None and place == last[0]
            last[0] = place
            return icon if settled else None

        return wait_for(same_twice, timeout, 0.3)

    # --- input ---

    def _fake(self, kind, detail=0, pause=0.03, **where):
        xtest.fake_input(self.x, kind, detail, **where)
        self.x.sync()
        time.sleep(pause)

    def click(self, x, y, button=1, times=1):
        self._fake(X.MotionNotify, x=x, y=y, pause=0.05)
        for _ in range(times):
            self._fake(X.ButtonPress, button)
            self._fake(X.ButtonRelease, button, pause=0.08)

    def click_on(self, window, button=1, times=1):
        self.click(window["x"] + window["width"] // 2, window["y"] + window["height"] // 2, button, times)

    @staticmethod
    def play_pause_button(window):
        """Where BitBtn1 (播放/暂停) stands on the main window: 10 px into the group box's client area,
        which begins 2 px in and 17 px down from the box's top, 144 px above the window's bottom."""
        return window["x"] + 2 + 10 + 45, window["y"] + window["height"] - 144 + 17 + 9 + 20

    def quit_from_tray_menu(self, icon):
        """Opens the icon's menu and chooses its last entry, "退出"."""
        self.click_on(icon, button=3)
        time.sleep(0.7)
        self.key("Up")
        self.key("Return")

    def has_focus(self, window):
        """Whether the keyboard goes to `window` (or a window inside it)."""
        focus = self.x.get_input_focus().focus
        while focus and not isinstance(focus, int) and focus.id != window["id"].id:
            try:
                parent = focus.query_tree().parent
            except XError:
                return False
            focus = parent if parent and parent.id != self.root.id else None
        return bool(focus) and not isinstance(focus, int)

    def key(self, name):
        code = self.x.keysym_to_keycode(XK.string_to_keysym(name))
        self._fake(X.KeyPress, code)
        self._fake(X.KeyRelease, code, pause=0.05)

    def closed_by_its_box(self, program, within):
        """Closes the program's main window as its close box does. Its exit status, or None where it had
        no window or still ran `within` seconds later."""
        window = self.main_window(program.pid)
        if window is None:
            return None
        self.ask_to_close(window)
        try:
            return program.wait(within)
        except subprocess.TimeoutExpired:
            return None

    def ask_to_close(self, window):
        """What a window manager sends for the close box: WM_DELETE_WINDOW."""
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window["id"], client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window["id"].send_event(event)
        self.x.sync()


class ProgramCase(unittest.TestCase):
    """A test that starts the program from its music folder `music` on a desktop of its own, recording
    what the sound server plays, and stops both when it ends. With `tones` ({name.ext: Hz}) set, the
    class makes that folder itself, of tones lasting `seconds`, from `program` and `fixture`; `first` is
    then the entry it plays first."""

    music = None
    tones = {}
    seconds = 30
    program = fixture = None

    @classmethod
    def setUpClass(cls):
        if cls.tones:
            cls.music = make_music(cls.program, cls.fixture, cls.tones, cls.seconds)
            cls.first = first_entry(cls.music)

    @classmethod
    def tearDownClass(cls):
        if cls.tones and cls.music:
            shutil.rmtree(cls.music, ignore_errors=True)

    def start(self, env=None, **options):
        """Starts a desktop of `options` (Desktop's), and the program on it, in `env` when given."""
        self.desktop = Desktop(**options)
        self.addCleanup(self.desktop.close)
        self.recorder = self.desktop.record()
        self.addCleanup(self.recorder.close)
        self.program = self.desktop.start([os.path.join(self.music, "qarvel")], cwd=self.music,
                                          env=env(self.desktop.env) if env else None)
        self.addCleanup(stop, self.program)
        return self.desktop

    def assert_ends_with_success(self, timeout=10):
        try:
            status = self.program.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end")
        self.assertEqual(status, 0, "exit status %d; the program printed:\n%s" % (status, self.desktop.log_tail()))

    def assert_first_tone(self, tones, expected):
        """The first sound at the server is the tone `expected` of the `tones` (Hz) that may sound."""
        if not wait_for(self.recorder.first_sound, 15):
            self.fail("no sound reached the sound server")
        _, frame = self.recorder.first_sound()
        start, count = frame + RATE // 10, RATE // 4
        self.assertTrue(wait_for(lambda: self.recorder.frames() >= start + count, 5))
        samples = self.recorder.left(start, count)
        levels = {hz: tone_level(samples, hz) for hz in tones}
        self.assertEqual(max(levels, key=levels.get), expected, levels)
        self.assertGreater(levels[expected], 0.2)
