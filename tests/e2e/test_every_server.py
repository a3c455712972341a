"""The loop and the song under each sound server a desktop runs (PulseAudio, and PipeWire with its
PulseAudio service): entries of whole-second lengths, and a few frames past, in all five formats follow
each other, each heard whole, a second apart; and a server that stalls for seconds loses none of the song,
which comes back by itself. Measured by what the server's null sink plays: each entry's own pitch, and a
sweep whose pitch tells the place in the song.

Usage: test_every_server.py PROGRAM FIXTURE_TOOL
"""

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
# Whole seconds, and a few frames past: lengths that the player's own whole-second check never ends.
# WMA holds whole frames of 2,048 samples, the last of them not decoded: 2.05 s decodes to 2.043 s, the
# least past two seconds (2.00005 s decoded to 1.997 s, which that check ends a second early, so that
# the next entry came at once or not, as the progress timer's phase fell).
ENTRIES = {"a.wav": (2.0, 392.0), "b.flac": (2.0001, 523.25), "c.mp3": (3.0, 659.25), "d.ape": (2.0, 783.99),
           "e.wma": (2.05, 987.77)}
SWEEP_FROM, SWEEP_SLOPE, SWEEP_SECONDS = 200.0, 100.0, 30  # Hz, Hz a second, seconds
WINDOW = desktop.RATE // 100


def make_folder(files):
    """A music folder with the program and, for each name: (seconds, pitch), that file."""
    folder = tempfile.mkdtemp(prefix="qarvel-servers-")
    for name, (seconds, pitch) in files.items():
        stem, fmt = name.rsplit(".", 1)
        subprocess.run([FIXTURE, folder, stem, fmt, repr(seconds), str(pitch)], check=True, stdout=subprocess.DEVNULL)
    shutil.copy(PROGRAM, os.path.join(folder, "qarvel"))
    return folder


def runs(labels):
    """[(label, count)] of the runs of equal labels, in order."""
    found = []
    for label in labels:
        if found and found[-1][0] == label:
            found[-1][1] += 1
        else:
            found.append([label, 1])
    return [tuple(r) for r in found]


def bridged(heard, most):
    """heard with each run of at most `most` windows inside one pitch's run joined into it: silence, no
    pitch, or another pitch. A loaded machine can drop a few milliseconds between the server and the
    recorder (its client asks for 10 ms); that is not the player's, whose server keeps seconds of its
    sound, and is not a gap between entries. A window with such a hole in it reads as silence or as
    any pitch at all (seen as a single window of the entry before, 0.13 s into the next, under PipeWire)."""
    out = []
    for label, count in heard:
        if len(out) >= 2 and out[-1][0] != label and out[-1][1] <= most and out[-2][0] == label is not None:
            gap = out.pop()[1]
            out[-1] = (label, out[-1][1] + gap + count)
        elif out and out[-1][0] == label:
            out[-1] = (label, out[-1][1] + count)
        else:
            out.append((label, count))
    return out


def places(pitches, step):
    """The sweep's place (seconds into the song) of each window, None where it is silent or not part of a
    steady run: a window counts when its neighbour says the same place a window on, within a window's
    length, as the song heard at its own pace does."""
    raw = [None if p is None else (p - SWEEP_FROM) / SWEEP_SLOPE for p in pitches]
    steady = [None] * len(raw)
    for i, p in enumerate(raw):
        if p is None:
            continue
        for j in (i - 1, i + 1):
            if 0 <= j < len(raw) and raw[j] is not None and abs(raw[j] - (p + (j - i) * step)) < step:
                steady[i] = p
                break
    return steady


class EveryServerTest(unittest.TestCase):
    def start(self, server, music):
        d = desktop.Desktop(server=server, bus=True)
        self.addCleanup(d.close)
        recorder = d.record()
        self.addCleanup(recorder.close)
        program = d.start([os.path.join(music, "qarvel")], cwd=music)
        self.addCleanup(desktop.stop, program)
        self.assertTrue(desktop.wait_for(recorder.first_sound, 15), "no sound reached %s" % server)
        return d, recorder, program

    def test_entries_follow_each_other_whole_a_second_apart(self):
        music = make_folder(ENTRIES)
        self.addCleanup(shutil.rmtree, music, True)
        pitches = {pitch: (name, seconds) for name, (seconds, pitch) in ENTRIES.items()}
        for server in desktop.SERVERS:
            with self.subTest(server=server):
                d, recorder, program = self.start(server, music)
                _, first = recorder.first_sound()
                # Once through the list, and into its second round.
                total = sum(s for s, _ in ENTRIES.values()) + len(ENTRIES) + 1.5
                self.assertTrue(desktop.wait_for(lambda: recorder.frames() >= first + total * desktop.RATE, total + 15),
                                "the recording stopped")
                heard = bridged(runs(recorder.tones(list(pitches), WINDOW, since=first)), 3)
                # Each entry whole, then a second's gap, then the next: the loop never stops.
                entries = [(p, n / 100) for p, n in heard if p is not None and n >= 5]
                gaps = [n / 100 for i, (p, n) in enumerate(heard) if p is None and 0 < i < len(heard) - 1]
                self.assertGreaterEqual(len(entries), len(ENTRIES) + 1, "%s: the loop stopped: %s" % (server, heard))
                for pitch, length in entries[:len(ENTRIES)]:
                    name, seconds = pitches[pitch]
                    self.assertAlmostEqual(length, seconds, delta=0.1, msg="%s: %s heard for %.2f s: %s" % (server, name, length, heard))
                for gap in gaps[:len(ENTRIES)]:
                    self.assertTrue(0.8 <= gap <= 1.3, "%s: %.2f s between entries: %s" % (server, gap, heard))
                desktop.stop(program)

    def test_alone_on_its_sink(self):
        """No recorder and no other client holds the sink's latency down: a PulseAudio sink takes its whole
        latency as the stream starts, which must not read as a skip. The song plays on, on one stream."""
        music = make_folder({"tone.wav": (12, 440.0)})
        self.addCleanup(shutil.rmtree, music, True)
        for server in desktop.SERVERS:
            with self.subTest(server=server):
                d = desktop.Desktop(server=server, bus=True, paced=False)
                self.addCleanup(d.close)
                program = d.start([os.path.join(music, "qarvel")], cwd=music)
                self.addCleanup(desktop.stop, program)
                streams = lambda: [line.split()[0] for line in d.pactl("list", "short", "sink-inputs").splitlines()
                                   if line.strip()]
                self.assertTrue(desktop.wait_for(streams, 10), "%s: no stream reached the server" % server)
                time.sleep(1)
                first = streams()
                time.sleep(4)
                position = subprocess.run(["playerctl", "-p", "qarvel", "position"], env=d.env,
                                          capture_output=True, text=True).stdout.strip()
                self.assertEqual(streams(), first, "%s: the stream was opened again and again" % server)
                self.assertGreater(float(position or 0), 3.5, "%s: after 5 s the position is %s" % (server, position))
                desktop.stop(program)
                d.close()

    def test_a_stalled_server_loses_none_of_the_song(self):
        music = make_folder({"sweep.wav": (SWEEP_SECONDS, "%g-%g" % (SWEEP_FROM, SWEEP_FROM + SWEEP_SLOPE * SWEEP_SECONDS))})
        self.addCleanup(shutil.rmtree, music, True)
        step = 0.05
        for server in desktop.SERVERS:
            for stall in (2, 5):
                with self.subTest(server=server, stall=stall):
                    d, recorder, program = self.start(server, music)
                    _, first = recorder.first_sound()
                    time.sleep(3)
                    d.stall_sound_server()
                    time.sleep(stall)
                    d.stall_sound_server(False)
                    # The recorder is a client of the same server: it may have stalled with it, and is
                    # read by the place it heard, not by the clock.
                    time.sleep(5)
                    heard = places(recorder.pitches(int(desktop.RATE * step), since=first), step)
                    desktop.stop(program)
                    known = sorted(p for p in heard if p is not None)
                    self.assertTrue(known, "%s: no song was heard" % server)
                    # The song came back by itself and went on well past where the stall took it.
                    self.assertGreater(known[-1], 5.5, "%s: after a %d s stall the song stopped at %.2f s"
                                       % (server, stall, known[-1]))
                    lost = max(b - a for a, b in zip(known, known[1:]))
                    self.assertLessEqual(lost, 0.3 + step, "%s: a %d s stall lost %.2f s of the song (heard: %s)"
                                         % (server, stall, lost, summary(heard, step)))


def summary(places_heard, step):
    """Where each stretch of the recording was in the song, for a failure's message."""
    parts, start = [], None
    for i, p in enumerate(places_heard + [None]):
        if p is not None and start is None:
            start = (i, p)
        elif p is None and start is not None:
            parts.append("%.2f-%.2f s at %.2f s" % (start[1], places_heard[i - 1], start[0] * step))
            start = None
    return "; ".join(parts)


if __name__ == "__main__":
    PROGRAM, FIXTURE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
