"""Prints what a screen reader reads of a process's window over AT-SPI, its main window unless a title is
given (the window's name begins with it): first the window as "role<TAB>name<TAB>showing" (empty third
column when it is not shown), then every object it holds, depth first, as "role<TAB>name". Prints nothing
when the process has no such window. A role is what the object is, by AT-SPI's name for its kind
("push-button", "label", "table-column-header"), whatever a release calls it: at-spi2-core 2.56 renamed
the push button "button", in the text it reads out and in the kind's own name, but not its number.

Usage: atspi_dump.py PID [TITLE]
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TITLE = "Qarvel媒体播放器"


def role(node):
    kind = node.get_role()
    return "push-button" if kind == Atspi.Role.PUSH_BUTTON else kind.value_nick


def walk(node, depth=0):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        print("%s\t%s" % (role(child), child.get_name()))
        if depth < 20:
            walk(child, depth + 1)


def window_of(pid, title=TITLE):
    """The process's first top-level window whose name starts with `title`, as AT-SPI shows it; else None."""
    root = Atspi.get_desktop(0)
    for i in range(root.get_child_count()):
        app = root.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        for j in range(app.get_child_count()):
            window = app.get_child_at_index(j)
            if window is not None and (window.get_name() or "").startswith(title):
                return window
    return None


def main():
    pid = int(sys.argv[1])
    window = window_of(pid, sys.argv[2] if len(sys.argv) > 2 else TITLE)
    if window is None:
        return
    showing = window.get_state_set().contains(Atspi.StateType.SHOWING)
    print("%s\t%s\t%s" % (role(window), window.get_name(), "showing" if showing else ""))
    walk(window)


if __name__ == "__main__":
    main()
