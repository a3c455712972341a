"""A network share that stops answering, as the program meets it: a FUSE file system that serves a folder
read-only as it is, except that reads of chosen files reaching a chosen offset never return, listings of
chosen folders never return, and, where a rule says so, the whole share stops answering once such a read
hangs (its server gone): from then on every look-up, listing, open and read hangs too. Everything else
answers at once, so that only the program's waits are put to the test.

Folders are listed in name order, whatever the folder underneath does: the order the player plays them in
is then the test's to choose. Reads come here as the program asks for them (direct_io: no readahead, no
page cache), so a file hung at 64 KiB gives exactly its first 64 KiB and no more.

It lasts as long as its standard input: once that closes (whoever started it is done with it, or died),
hung reads fail (EIO), it unmounts itself, and it ends when nothing on it is open any more. A read whose
caller is interrupted (a signal, the process killed) fails at once, as on a share whose client lets a
killed process go: otherwise a process with a read in here could not even end.

What the program asked is logged, a line each, as
"TIME<TAB>open|read|list|hang|interrupted<TAB>PATH[<TAB>OFFSET]", TIME being the system's monotonic clock
(which a test's time.monotonic() reads too); a hung listing or look-up is logged as a hang at offset -1.

Usage: hung_fs.py SOURCE MOUNTPOINT LOG [RULE ...]     paths relative to SOURCE; a RULE is
  PATH@OFFSET    reads of PATH from OFFSET on hang, e.g. a.wav@65536
  PATH@OFFSET!   ... and the whole share stops answering when one does
  PATH@OFFSET~   ... and the hung read ignores interrupts, as on a share mounted without them: its
                 caller cannot be ended, not even killed, until the share is released
  FOLDER@list    listings of FOLDER hang, e.g. music/stuck@list
"""

import errno
import os
import stat
import subprocess
import sys
import threading
import time

try:
    import fusepy as fuse  # Debian's name for it
except ImportError:
    import fuse

FUSE, FuseOSError, Operations = fuse.FUSE, fuse.FuseOSError, fuse.Operations


class HungShare(Operations):
    """The share's operations; an OSError raised in one reaches the caller as its errno."""

    use_ns = True

    def __init__(self, source, log, hangs, deadly=(), unlisted=(), deaf=()):
        self.source = source
        self.hangs = hangs  # "/path" -> the offset from which its reads hang
        self.deadly = set(deadly)  # paths whose hung read ends the share
        self.deaf = set(deaf)  # paths whose hung read ignores interrupts
        self.unlisted = set(unlisted)  # folders whose listings hang
        self.dead = False
        self.released = threading.Event()
        self._log = log
        self._lock = threading.Lock()

    def note(self, *fields):
        with self._lock:
            self._log.write("%.3f\t%s\n" % (time.monotonic(), "\t".join(str(f) for f in fields)))
            self._log.flush()

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def wait(self, path, offset):
        """Hangs until the share is released or the caller interrupted, then fails."""
        self.note("hang", path, offset)
        while not self.released.wait(0.05):
            if path not in self.deaf and fuse._libfuse.fuse_interrupted():  # libfuse's flag, unwrapped by fusepy
                self.note("interrupted", path, offset)
                raise FuseOSError(errno.EINTR)
        raise FuseOSError(errno.EIO)

    def alive(self, path):
        if self.dead:
            self.wait(path, -1)

    def getattr(self, path, fh=None):
        self.alive(path)
        st = os.lstat(self._real(path))
        attrs = {key: getattr(st, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                                   "st_atime_ns", "st_mtime_ns", "st_ctime_ns")}
        # A read-only share: nobody may write, whatever the folder underneath allows.
        attrs["st_mode"] &= ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH)
        for key in ("atime", "mtime", "ctime"):
            attrs["st_" + key] = attrs.pop("st_%s_ns" % key)
        return attrs

    def opendir(self, path):
        self.alive(path)
        return 0

    def readdir(self, path, fh):
        self.alive(path)
        self.note("list", path)
        if path in self.unlisted:
            self.wait(path, -1)
        return [".", ".."] + sorted(os.listdir(self._real(path)))

    def readlink(self, path):
        self.alive(path)
        return os.readlink(self._real(path))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR | os.O_TRUNC | os.O_APPEND):
            raise FuseOSError(errno.EROFS)
        self.alive(path)
        self.note("open", path)
        return os.open(self._real(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        self.alive(path)
        hang = self.hangs.get(path)
        # A read at the end answers (there is nothing to wait for): a probe of the file's length asks it.
        if hang is not None and hang <= offset < os.fstat(fh).st_size:
            if path in self.deadly:
                self.dead = True
            self.wait(path, offset)
        if hang is not None and offset < hang:
            size = min(size, hang - offset)  # a read across the point gets what comes before it
        self.note("read", path, offset)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def statfs(self, path):
        self.alive(path)
        st = os.statvfs(self.source)
        return {key: getattr(st, key) for key in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                  "f_files", "f_ffree", "f_favail", "f_namemax")}


def main():
    source, mountpoint, log_path = sys.argv[1:4]
    hangs, deadly, unlisted, deaf = {}, [], [], []
    for rule in sys.argv[4:]:
        path, at = rule.rsplit("@", 1)
        path = "/" + path.strip("/")
        if at == "list":
            unlisted.append(path)
            continue
        if at.endswith("!"):
            deadly.append(path)
        if at.endswith("~"):
            deaf.append(path)
        hangs[path] = int(at.rstrip("!~"))
    with open(log_path, "a", encoding="utf-8") as log:
        share = HungShare(os.path.abspath(source), log, hangs, deadly, unlisted, deaf)

        def release_when_told():
            while sys.stdin.buffer.read(4096):
                pass
            share.released.set()
            # Detached at once; this process ends when the last file open on it is closed.
            subprocess.run(["fusermount3", "-u", "-z", mountpoint], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        threading.Thread(target=release_when_told, daemon=True).start()
        # Several threads, so that one hung read holds up nothing else; read-only; fsname names it in
        # /proc/mounts for whoever has to clean up after a test that died.
        FUSE(share, mountpoint, foreground=True, nothreads=False, ro=True, direct_io=True,
             fsname="qarvel-hung-share", subtype="hung")


if __name__ == "__main__":
    main()
