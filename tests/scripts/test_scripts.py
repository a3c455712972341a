"""The README's commands as a newcomer meets them when something is missing: a music folder that does not
exist, and a machine where the user is neither root nor has sudo. Each must say plainly what is wrong
and fail at once, before it installs or builds anything. The commands they would run (apt-get, sudo,
cmake, ninja) are stand-ins here that write down that they were called.

Usage: test_scripts.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
# What the scripts may use before they reach for the package manager or the build: the real ones.
TOOLS = ("bash", "env", "id", "sed", "grep", "head", "cat", "dirname", "printf")
# What they must not reach for here: stand-ins that write down their call. dpkg-query says that no
# package is installed, so that everything would have to be installed.
STAND_INS = ("apt-get", "apt-cache", "sudo", "cmake", "ninja", "strip", "dpkg-query")


class NewcomerTest(unittest.TestCase):
    def setUp(self):
        # In /tmp, which every user may pass through: the tests' own folder may be closed to the user
        # that setup.sh runs as below.
        self.dir = tempfile.mkdtemp(prefix="qarvel-scripts-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "bin")
        self.calls = os.path.join(self.dir, "calls")
        os.makedirs(self.bin)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        for name in STAND_INS:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' % (name, self.calls))
            os.chmod(path, 0o755)
        open(self.calls, "w").close()
        os.chmod(self.calls, 0o666)

    def run_script(self, args, as_nobody=False, **env):
        """Runs a script of scripts/ with only the tools above on its PATH: (exit status, what it said)."""
        environment = {"PATH": self.bin, "HOME": self.dir, "LANG": "C.UTF-8"}
        environment.update(env)
        prefix = []
        if as_nobody and os.getuid() == 0:
            prefix = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        done = subprocess.run(prefix + ["/bin/bash"] + args, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def called(self):
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_run_refuses_what_is_no_music_folder(self):
        a_file = os.path.join(self.dir, "song.mp3")
        open(a_file, "w").close()
        missing = os.path.join(self.dir, "Music")
        for folder, says in ((missing, "there is no folder \"%s\"" % missing), (a_file, "is not a folder"),
                             ("", "the folder named is empty")):
            with self.subTest(folder=folder):
                status, said = self.run_script([os.path.join(SCRIPTS, "run.sh"), folder], DISPLAY=":0")
                self.assertNotEqual(status, 0)
                self.assertIn(says, said)
                self.assertEqual(self.called(), [], "it went on to install or build")

    def test_setup_without_root_or_sudo_says_what_to_install(self):
        os.remove(os.path.join(self.bin, "sudo"))
        # A copy the user may read, wherever the checkout lies.
        setup = os.path.join(self.dir, "setup.sh")
        shutil.copy(os.path.join(SCRIPTS, "setup.sh"), setup)
        os.chmod(setup, 0o755)
        status, said = self.run_script([setup, "run"], as_nobody=True)
        self.assertNotEqual(status, 0)
        self.assertIn("needs root", said)
        for package in ("cmake", "qt6-base-dev", "libavformat-dev", "fonts-noto-cjk"):
            self.assertIn(package, said)
        self.assertEqual([c for c in self.called() if not c.startswith("dpkg-query")], [],
                         "it tried to install")


if __name__ == "__main__":
    unittest.main(verbosity=2)
