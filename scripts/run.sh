#!/usr/bin/env bash
# Installs what is missing, builds, and starts the player. The player plays the folder it stands in:
# given a music folder, this copies the program there and starts that copy. What it copies is a release
# build without its debugging information: the program alone, a fraction of the size.
# Usage: scripts/run.sh [MUSIC_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/setup.sh" run
"$here/build.sh" "$here/../build-release" -DCMAKE_BUILD_TYPE=Release
program=$here/../build-release/app/qarvel
if [ $# -ge 1 ]; then
  strip --strip-all -o "$1/qarvel" "$program"
  program=$1/qarvel
fi
exec "$program"
