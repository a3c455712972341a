"""Makes the README's picture: the main window playing, on a real X server with Chinese file names.

Usage: scripts/screenshot.py [BUILD_DIR] [OUT.png]   (defaults: build, resources/screenshot.png)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import desktop  # noqa: E402

SONGS = [("", "月亮代表我的心", "mp3", 440), ("", "茉莉花", "flac", 494), ("", "Blue Danube", "ape", 523),
         ("夜曲", "晴天", "wav", 587), ("夜曲", "稻香", "wma", 659), ("夜曲", "青花瓷", "mp3", 698)]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    out = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "resources", "screenshot.png"))
    work = tempfile.mkdtemp(prefix="qarvel-")
    music = os.path.join(work, "音乐")
    try:
        for sub, name, fmt, hz in SONGS:
            where = os.path.join(music, sub)
            os.makedirs(where, exist_ok=True)
            subprocess.run([os.path.join(build, "tests", "fixture"), where, name, fmt, "200", str(hz)], check=True,
                           stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(build, "app", "qarvel"), os.path.join(music, "qarvel"))
        d = desktop.Desktop(tray=True, width=800, height=720)
        try:
            program = d.start([os.path.join(music, "qarvel")], music)
            icon = d.settled_tray_icon(program.pid)
            if not icon:
                sys.exit("no tray icon")
            time.sleep(3.5)  # the balloon has gone, and the clock and the elapsed time have moved on
            d.click_on(icon, times=2)
            window = desktop.wait_for(lambda: d.main_window(program.pid), 5)
            if not window:
                sys.exit("the window did not open")
            time.sleep(1.5)
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-video_size",
                            "%dx%d" % (window["width"], window["height"]), "-i",
                            "%s+%d,%d" % (d.env["DISPLAY"], window["x"], window["y"]), "-frames:v", "1", out],
                           check=True, env=d.env)
            desktop.stop(program)
        finally:
            d.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(out)


if __name__ == "__main__":
    main()
