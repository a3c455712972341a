#!/usr/bin/env bash
# Installs what is missing, builds, and starts the player. The player plays the folder it stands in:
# given a music folder, this copies the program there and starts that copy. What it copies is a release
# build of the program alone, without its debugging information: a fraction of the size.
# The player lives in the notification area of a graphical session: start this from one.
# Usage: scripts/run.sh [MUSIC_FOLDER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# What can be told before minutes of installing and building, is told first.
if [ $# -gt 1 ]; then
  echo "usage: $0 [MUSIC_FOLDER]" >&2
  exit 2
fi
if [ $# -eq 1 ] && [ -z "$1" ]; then
  echo "$0: the folder named is empty; name the folder that holds your music." >&2
  exit 1
fi
folder=${1-}
if [ -n "$folder" ]; then
  if [ ! -e "$folder" ]; then
    echo "$0: there is no folder \"$folder\"; name a folder that holds your music (it must exist)." >&2
    exit 1
  elif [ ! -d "$folder" ]; then
    echo "$0: \"$folder\" is not a folder; name the folder that holds your music." >&2
    exit 1
  elif [ ! -w "$folder" ]; then
    echo "$0: the program is copied into the music folder, and \"$folder\" cannot be written to." >&2
    exit 1
  fi
fi
if [ -z "${DISPLAY-}" ] && [ -z "${WAYLAND_DISPLAY-}" ]; then
  echo "$0: no graphical session here (neither DISPLAY nor WAYLAND_DISPLAY is set); start this from a" \
       "terminal on your desktop." >&2
  exit 1
fi

"$here/setup.sh" run
"$here/build.sh" "$here/../build-release" -DCMAKE_BUILD_TYPE=Release -DQARVEL_TESTS=OFF
program=$here/../build-release/app/qarvel
if [ -n "$folder" ]; then
  strip --strip-all -o "$folder/qarvel" "$program"
  program=$folder/qarvel
fi
exec "$program"
