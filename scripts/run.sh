#!/usr/bin/env bash
# Installs what is missing, builds, and starts the player. The player plays the folder it stands in:
# given a music folder, this copies the program there and starts that copy.
# Usage: scripts/run.sh [MUSIC_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/setup.sh" run
"$here/build.sh" "$here/../build"
program=$here/../build/app/qarvel
if [ $# -ge 1 ]; then
  cp "$program" "$1/qarvel"
  program=$1/qarvel
fi
exec "$program"
