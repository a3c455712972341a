"""The whole program on a real desktop (X server, notification area, PulseAudio with a null sink),
side by side with ffplay on the same server in the same run, printed as ratios.

  desktop_bench.py first-sound [BUILD_DIR]   time from process start to the first sound at the server:
                                             the player with 10 files and with a 100,000-file tree,
                                             against ffplay -nodisp -autoexit on the same first file
  desktop_bench.py playback [BUILD_DIR]      CPU time and peak resident memory while playing 60 s of
                                             each format (window hidden), against ffplay -nodisp
  desktop_bench.py idle [BUILD_DIR]          the player's CPU time and wake-ups (context switches of all
                                             its threads) per minute while paused, against the same while
                                             playing, window hidden, driven by playerctl; and the time
                                             from play to the first sound after a pause, against
                                             process start to first sound
  desktop_bench.py output [BUILD_DIR]        CPU and wake-ups per second of the whole process (its
                                             decoder processes counted) while
                                             playing each format hidden in the tray, against ffplay
                                             -nodisp and the decode floor (ffmpeg to null) of the same
                                             file, with the player's threads one by one; and the time
                                             from a pause to silence and from a seek to the new place
                                             heard, against the time playerctl takes to answer;
                                             and the sound server's own cost while the player plays
                                             alone, against the same through SDL's output; all of it
                                             under each sound server, PulseAudio and PipeWire

Environment: TRIALS (5), PLAYBACK_SECONDS (60), FORMATS ("mp3 flac wav wma ape"), IDLE_SECONDS (60),
OUTPUT_SECONDS (30), SERVERS ("pulseaudio pipewire").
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
import desktop  # noqa: E402

FORMATS = os.environ.get("FORMATS", "mp3 flac wav wma ape").split()
FFPLAY = ["ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet"]


def tool(build, name):
    path = os.path.join(build, name)
    if not os.access(path, os.X_OK):
        sys.exit("build first: scripts/build.sh build (missing %s)" % path)
    return path


def make(fixture, folder, name, fmt, seconds, hz=440):
    os.makedirs(folder, exist_ok=True)
    out = subprocess.run([fixture, folder, name, fmt, str(seconds), str(hz)], check=True, capture_output=True)
    return out.stdout.decode().strip()


def music_folder(work, name, program):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    shutil.copy(program, os.path.join(folder, "qarvel"))
    return folder


def wait_rusage(process, timeout=None):
    """Waits for a child and returns (status, CPU seconds, peak resident kB) from the kernel's account."""
    end = None if timeout is None else time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            process.returncode = status
            return status, usage.ru_utime + usage.ru_stime, usage.ru_maxrss
        if end is not None and time.monotonic() > end:
            process.kill()
            end = None
        time.sleep(0.05)


def time_to_first_sound(d, args, cwd):
    recorder = d.record()
    try:
        time.sleep(0.3)  # the recorder is running and has seen only silence
        start = time.monotonic()
        process = d.start(args, cwd)
        heard = desktop.wait_for(recorder.first_sound, 20, 0.005)
        desktop.stop(process)
        if not heard:
            raise RuntimeError("no sound from %s" % args[0])
        return heard[0] - start
    finally:
        recorder.close()


def first_sound(build):
    program, fixture = tool(build, "app/qarvel"), tool(build, "tests/fixture")
    scan_bench = tool(build, "bench/scan_bench")
    trials = int(os.environ.get("TRIALS", "5"))
    work = tempfile.mkdtemp(prefix="qarvel-bench-")
    try:
        small = music_folder(work, "ten", program)
        first = make(fixture, small, "01 first", "mp3", 10)
        for i in range(2, 11):
            make(fixture, small, "%02d song" % i, "mp3", 10, 440 + 20 * i)
        big = music_folder(work, "tree", program)
        subprocess.run([scan_bench, "tree", big], check=True)
        shutil.copy(first, os.path.join(big, "01 first.mp3"))  # the tree's only file of its own: played first
        subprocess.run(["find", work], stdout=subprocess.DEVNULL, check=True)  # warm cache

        d = desktop.Desktop(tray=True)
        try:
            runs = {"player, 10 files": [], "player, 100,000-file tree": [], "ffplay": []}
            for trial in range(trials + 1):  # the first round warms up and is not counted
                got = {
                    "player, 10 files": time_to_first_sound(d, [os.path.join(small, "qarvel")], small),
                    "ffplay": time_to_first_sound(d, FFPLAY + [first], small),
                    "player, 100,000-file tree": time_to_first_sound(d, [os.path.join(big, "qarvel")], big),
                }
                if trial:
                    for k, v in got.items():
                        runs[k].append(v)
        finally:
            d.close()
        reference = statistics.median(runs["ffplay"])
        print("time to first sound at the sound server, median of %d (ms):" % trials)
        for name, values in runs.items():
            median = statistics.median(values)
            print("  %-28s %7.0f   ratio to ffplay %.2f   (runs: %s)" % (
                name, median * 1000, median / reference, " ".join("%.0f" % (v * 1000) for v in values)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def playback(build):
    program, fixture = tool(build, "app/qarvel"), tool(build, "tests/fixture")
    seconds = int(os.environ.get("PLAYBACK_SECONDS", "60"))
    work = tempfile.mkdtemp(prefix="qarvel-bench-")
    try:
        # Each program sets the sink's pace by the latency it asks for, as with a sound card.
        d = desktop.Desktop(tray=True, paced=False)
        try:
            print("playing %d s of each format, window hidden; CPU seconds and peak resident MB:" % seconds)
            print("  %-6s %10s %10s %7s   %10s %10s %7s" % ("format", "player CPU", "ffplay CPU", "ratio",
                                                          "player MB", "ffplay MB", "ratio"))
            for fmt in FORMATS:
                folder = music_folder(work, fmt, program)
                media = make(fixture, folder, "song", fmt, seconds)
                player = d.start([os.path.join(folder, "qarvel")], folder)
                reference = d.start(FFPLAY + [media], folder, log="ffplay.log")
                _, ref_cpu, ref_rss = wait_rusage(reference, seconds + 30)
                player.terminate()  # it would loop without end; it has played as long as ffplay
                _, cpu, rss = wait_rusage(player, 10)
                print("  %-6s %10.2f %10.2f %7.2f   %10.1f %10.1f %7.2f" % (
                    fmt, cpu, ref_cpu, cpu / ref_cpu, rss / 1024, ref_rss / 1024, rss / ref_rss))
        finally:
            d.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def process_cost(pid):
    """(CPU seconds, context switches) of a process so far, all its threads and its children's together."""
    cpu = switches = 0
    for spent, woken in threads_of(pid).values():
        cpu += spent
        switches += woken
    return cpu, switches


def cost_over(pid, seconds):
    cpu0, switches0 = process_cost(pid)
    time.sleep(seconds)
    cpu1, switches1 = process_cost(pid)
    return (cpu1 - cpu0) * 60 / seconds, (switches1 - switches0) * 60 / seconds


def playerctl(d, *args):
    subprocess.run(["playerctl", "-p", "qarvel"] + list(args), env=d.env, check=True, capture_output=True)


def idle_cost(folder, seconds):
    """(CPU s, wake-ups) per minute playing, then paused with the device closed; the window hidden in
    the tray, as the player mostly is, and driven through the desktop's media controls."""
    # No pacing stream: the sink runs at the pace the player asks for, and may suspend when idle.
    d = desktop.Desktop(tray=True, paced=False, suspend=True, bus=True)
    try:
        player = d.start([os.path.join(folder, "qarvel")], folder)
        time.sleep(3)
        playing = cost_over(player.pid, seconds)
        playerctl(d, "pause")
        time.sleep(8)  # the device closes after a few silent seconds
        paused = cost_over(player.pid, seconds)
        desktop.stop(player)
        return playing, paused
    finally:
        d.close()


def sound_after_pause(folder, pause):
    """Seconds from process start to the first sound, and from a play after `pause` s paused."""
    d = desktop.Desktop(tray=True, bus=True)
    try:
        recorder = d.record()
        time.sleep(0.3)
        began = time.monotonic()
        player = d.start([os.path.join(folder, "qarvel")], folder)
        at_start = desktop.wait_for(recorder.first_sound, 20, 0.005)[0] - began
        recorder.close()
        time.sleep(1)
        playerctl(d, "pause")
        time.sleep(pause)
        recorder = d.record()
        time.sleep(0.3)
        began = time.monotonic()
        playerctl(d, "play")
        after_pause = desktop.wait_for(recorder.first_sound, 20, 0.005)[0] - began
        recorder.close()
        desktop.stop(player)
        return at_start, after_pause
    finally:
        d.close()


def idle(build):
    program, fixture = tool(build, "app/qarvel"), tool(build, "tests/fixture")
    seconds = int(os.environ.get("IDLE_SECONDS", "60"))
    work = tempfile.mkdtemp(prefix="qarvel-bench-")
    try:
        folder = music_folder(work, "long", program)
        make(fixture, folder, "long", "mp3", 2 * seconds + 60)
        playing, paused = idle_cost(folder, seconds)
        at_start, after_pause = sound_after_pause(folder, 15)
        print("per minute, window hidden:     CPU s   wake-ups")
        print("  playing                   %7.2f %10.0f" % playing)
        print("  paused (device closed)    %7.2f %10.0f" % paused)
        print("  ratio paused / playing    %7.3f %10.3f" % (paused[0] / playing[0], paused[1] / playing[1]))
        print("first sound: at start %.0f ms (from process start); after 15 s paused %.0f ms (from the click);"
              " ratio %.2f" % (at_start * 1000, after_pause * 1000, after_pause / at_start))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def children_of(pid):
    """The live processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def threads_of(pid, prefix=""):
    """{thread name: (CPU seconds, context switches)} of a process so far, threads of one name summed,
    with those of the processes it started (its decoders), named "child/NAME". The CPU time is the
    scheduler's, in nanoseconds, not the clock ticks of /proc/PID/stat. Threads and processes that ended
    are not counted."""
    found = {}
    for child in children_of(pid):
        for name, (cpu, switches) in threads_of(child, "child/").items():
            old = found.get(name, (0, 0))
            found[name] = (old[0] + cpu, old[1] + switches)
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as comm:
                name = comm.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as schedstat:
                cpu = int(schedstat.read().split()[0]) / 1e9
            switches = 0
            with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[-1])
        except OSError:
            continue  # a thread that ended meanwhile
        name = prefix + name
        old = found.get(name, (0, 0))
        found[name] = (old[0] + cpu, old[1] + switches)
    return found


def decode_floor(media, seconds):
    """CPU seconds ffmpeg takes to decode `seconds` of the file to nothing, its start-up taken off."""
    def run(span):
        process = subprocess.Popen(["ffmpeg", "-v", "quiet", "-i", media, "-t", str(span), "-f", "null", "-"])
        return wait_rusage(process)[1]
    return min(run(seconds) for _ in range(3)) - min(run(0.01) for _ in range(3))


def latencies(folder, trials, server="pulseaudio"):
    """Medians (s) of: pause to silence, seek to the new place heard, and playerctl's own answer time,
    each from the moment the command is given, on a 40 s song of two tones (a low first half, a high
    second half) so that a seek from the first half to the second is heard as the tone changing."""
    d = desktop.Desktop(tray=True, bus=True, server=server)
    low, high = 440.0, 880.0
    runs = {"pause to silence": [], "seek to heard": [], "playerctl answers": []}
    try:
        player = d.start([os.path.join(folder, "qarvel")], folder)
        recorder = d.record()
        if not desktop.wait_for(recorder.first_sound, 20):
            raise RuntimeError("no sound")
        for _ in range(trials):
            playerctl(d, "position", "2")
            time.sleep(1.5)
            given = time.monotonic()
            playerctl(d, "pause")
            runs["playerctl answers"].append(time.monotonic() - given)
            time.sleep(1)
            arrived, frame = recorder.first_sound()
            since = frame + int((given - arrived) * desktop.RATE)
            samples = recorder.left(since, desktop.RATE)
            # The sink plays exact zeros once nothing of ours is left: silence from the last sample
            # that is not zero.
            last = max((i for i, v in enumerate(samples) if v), default=-1)
            runs["pause to silence"].append((last + 1) / desktop.RATE if last < len(samples) - desktop.RATE // 10
                                            else float("nan"))
            playerctl(d, "play")
            time.sleep(1.5)
            given = time.monotonic()
            playerctl(d, "position", "25")
            time.sleep(1)
            since = frame + int((given - arrived) * desktop.RATE)
            tones = recorder.tones([low, high], desktop.RATE // 100, since=since)
            runs["seek to heard"].append(tones.index(high) / 100 if high in tones else float("nan"))
        recorder.close()
        desktop.stop(player)
    finally:
        d.close()
    return {k: statistics.median(v) for k, v in runs.items()}


def server_cost(work, program, fixture, seconds, server="pulseaudio"):
    """The sound server's own CPU and wake-ups while the player plays alone on its sink (no recorder,
    no pacing stream, which would set the sink's latency themselves), through each output."""
    folder = music_folder(work, "alone", program)
    make(fixture, folder, "song", "flac", seconds + 40)
    print("the sound server (%s) while the player plays alone on its sink, per second:" % server)
    for name, env in (("player", None), ("via SDL", "pulseaudio")):
        d = desktop.Desktop(tray=True, paced=False, server=server)
        try:
            if env:
                d.env["SDL_AUDIODRIVER"] = env
            player = d.start([os.path.join(folder, "qarvel")], folder)
            time.sleep(5)
            latency = [line.strip() for line in d.pactl("list", "sinks").splitlines() if "Latency" in line]
            a = [sum(x) for x in zip(*(process_cost(pid) for pid in d.server_pids()))]
            time.sleep(seconds)
            b = [sum(x) for x in zip(*(process_cost(pid) for pid in d.server_pids()))]
            desktop.stop(player)
            print("  %-8s server CPU %6.1f ms, wake-ups %6.1f   (sink: %s)" % (
                name, 1000 * (b[0] - a[0]) / seconds, (b[1] - a[1]) / seconds, "; ".join(latency)))
        finally:
            d.close()


def output(build):
    for server in os.environ.get("SERVERS", " ".join(desktop.SERVERS)).split():
        output_on(build, server)


def output_on(build, server):
    program, fixture = tool(build, "app/qarvel"), tool(build, "tests/fixture")
    seconds = int(os.environ.get("OUTPUT_SECONDS", "30"))
    work = tempfile.mkdtemp(prefix="qarvel-bench-")
    try:
        d = desktop.Desktop(tray=True, paced=False, server=server)
        try:
            print("=== under %s" % server)
            print("playing %d s of each format after 5 s, window hidden; per second of playing:" % seconds)
            print("  (\"via SDL\": the same player made to use SDL's output, as before the server's own library)")
            print("  %-6s %11s %11s %11s %11s %8s %8s   %9s %9s %9s" % (
                "format", "player CPU", "via SDL", "ffplay CPU", "floor CPU", "/ffplay", "/floor",
                "player wk", "SDL wk", "ffplay wk"))
            for fmt in FORMATS:
                folder = music_folder(work, fmt, program)
                media = make(fixture, folder, "song", fmt, seconds + 40)
                sdl_folder = music_folder(work, fmt + "-sdl", program)
                shutil.copy(media, sdl_folder)
                player = d.start([os.path.join(folder, "qarvel")], folder)
                d.env["SDL_AUDIODRIVER"] = "pulseaudio"
                via_sdl = d.start([os.path.join(sdl_folder, "qarvel")], sdl_folder, log="sdl.log")
                del d.env["SDL_AUDIODRIVER"]
                reference = d.start(FFPLAY + [media], folder, log="ffplay.log")
                time.sleep(5)
                p0, s0, r0, t0 = (process_cost(player.pid), process_cost(via_sdl.pid), process_cost(reference.pid),
                                  threads_of(player.pid))
                time.sleep(seconds)
                p1, s1, r1, t1 = (process_cost(player.pid), process_cost(via_sdl.pid), process_cost(reference.pid),
                                  threads_of(player.pid))
                for process in (player, via_sdl, reference):
                    desktop.stop(process)
                # The floor over the whole file: its start-up, taken off, weighs less against more sound.
                floor = decode_floor(media, seconds + 40) * seconds / (seconds + 40)
                cpu, sdl_cpu, ref_cpu = ((b[0] - a[0]) / seconds for a, b in ((p0, p1), (s0, s1), (r0, r1)))
                print("  %-6s %11.4f %11.4f %11.4f %11.4f %8.2f %8.2f   %9.1f %9.1f %9.1f" % (
                    fmt, cpu, sdl_cpu, ref_cpu, floor / seconds, cpu / max(ref_cpu, 1e-9),
                    cpu / max(floor / seconds, 1e-9), (p1[1] - p0[1]) / seconds, (s1[1] - s0[1]) / seconds,
                    (r1[1] - r0[1]) / seconds))
                busy = sorted(((t1[n][0] - t0.get(n, (0, 0))[0], t1[n][1] - t0.get(n, (0, 0))[1], n) for n in t1),
                              reverse=True)
                print("         player's threads (CPU ms, wake-ups per s): " + ", ".join(
                    "%s %.2f/%.1f" % (n, 1000 * c / seconds, w / seconds) for c, w, n in busy if c > 0 or w > 0))
        finally:
            d.close()
        server_cost(work, program, fixture, seconds, server)
        folder = music_folder(work, "two", program)
        make(fixture, folder, "low", "wav", 20, 440)
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-i", os.path.join(folder, "low.wav"), "-f", "lavfi", "-i",
                        "sine=frequency=880:sample_rate=44100:duration=20", "-filter_complex",
                        "[1]aformat=channel_layouts=stereo[b];[0][b]concat=n=2:v=0:a=1",
                        os.path.join(folder, "song.flac")], check=True)
        os.remove(os.path.join(folder, "low.wav"))
        got = latencies(folder, int(os.environ.get("TRIALS", "5")), server)
        print("latencies, median (ms) from the command given:")
        for name, value in got.items():
            print("  %-20s %7.0f" % (name, value * 1000))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    modes = {"first-sound": first_sound, "playback": playback, "idle": idle, "output": output}
    if len(sys.argv) < 2 or sys.argv[1] not in modes:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build"))
    modes[sys.argv[1]](build)
