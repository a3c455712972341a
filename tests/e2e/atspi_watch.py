"""Keeps reading a process's status bar over AT-SPI, as a screen reader that follows it would: once the
main window is there, prints a line "TIME<TAB>panel 0<TAB>panel 1<TAB>panel 2" for every answer, each
panel as read ("当前时间：…", "播放状态：…", "当前文件：…"), TIME being the system's monotonic clock when
the answer came (a test's time.monotonic() reads the same clock). Each answer goes through the program's
window thread, so a thread that is held shows as a gap in the lines; a question it does not answer in
time prints nothing.

Usage: atspi_watch.py PID [INTERVAL]
"""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from atspi_dump import window_of as main_window  # noqa: E402

PANELS = ("当前时间：", "播放状态：", "当前文件：")


def panels(window):
    """The status bar's labels, found by what they say first; None until all three are there."""
    found = {}
    pending = [window]
    while pending:
        node = pending.pop()
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            if child.get_role() == Atspi.Role.LABEL:
                name = child.get_name() or ""
                for prefix in PANELS:
                    if name.startswith(prefix):
                        found[prefix] = child
            elif child.get_role() != Atspi.Role.TABLE:  # the playlist's cells say nothing of the status
                pending.append(child)
    return [found[p] for p in PANELS] if len(found) == len(PANELS) else None


def alive(pid):
    """Whether the process runs still: a watcher whose program is gone (or whose test was killed) ends."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def main():
    pid = int(sys.argv[1])
    interval = float(sys.argv[2]) if len(sys.argv) > 2 else 0.1
    labels = None
    while labels is None and alive(pid):
        try:
            window = main_window(pid)
            labels = window and panels(window)
        except GLib.Error:
            labels = None
        if labels is None:
            time.sleep(0.2)
    while labels is not None and alive(pid):
        try:
            names = [label.get_name() or "" for label in labels]
        except GLib.Error:
            names = []
        # A question not answered in time comes back empty: the gap says so.
        if names and all(n.startswith(p) for n, p in zip(names, PANELS)):
            sys.stdout.write("%.3f\t%s\n" % (time.monotonic(), "\t".join(n.replace("\t", " ") for n in names)))
            sys.stdout.flush()
        time.sleep(interval)


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass
