#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the machine lacks: for "run", what building and running the
# player need; for "test" (the default), that and everything the tests, the benchmarks and the fuzzer use.
# Safe to run again: it asks apt only for the packages that are missing. Debian 12 and 13 name a few
# packages differently (clang's runtimes carry clang's version); those are asked of apt, not written here.
# Usage: scripts/setup.sh [run|test]
set -euo pipefail
purpose=${1:-test}

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # toolkit, the X library it asks about the notification area with, its Chinese texts, and its
  # Wayland platform for Wayland sessions
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libxcb1-dev qt6-translations-l10n qt6-wayland
  # decoding (in processes the kernel confines), and sound output through the sound server's own
  # library or SDL
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsdl2-dev libpulse-dev libseccomp-dev
  # Chinese fonts, so no text renders as boxes: a Song face with the metrics the layout was drawn
  # for, a light sans face, and a complete set behind them
  fonts-arphic-uming fonts-wqy-microhei fonts-noto-cjk
)
tests=(
  # test fixtures: the ffmpeg command line and the APE encoder (a Java program)
  ffmpeg libjmac-java default-jre-headless
  # the end-to-end test's desktop: X server, notification area, sound server, and the driver's X library
  xvfb trayer pulseaudio pulseaudio-utils python3-xlib
  # ... and the other sound server desktops run: PipeWire, its session manager and its PulseAudio service;
  # WirePlumber 0.4 (Debian 12) leaves PipeWire at once on a system without systemd's files, as in a
  # fresh root file system
  pipewire pipewire-pulse wireplumber systemd
  # ... a session bus with the test's own StatusNotifierItem host and notification service, a headless
  # Wayland compositor with Qt's Wayland platform, and the accessibility bus a screen reader reads
  dbus libglib2.0-bin python3-dbus python3-gi weston at-spi2-core gir1.2-atspi-2.0
  # ... and the launcher that starts a session bus for a program that asks for one where there is none,
  # as desktops have it: the program must never make it do so
  dbus-x11
  # ... a media-controls client that nobody here wrote
  playerctl
  # ... a panel that a desktop ships, whose tray is both an XEmbed notification area and a
  # StatusNotifierItem host, with its settings daemon
  xfce4-panel xfconf
  # ... and network shares that stop answering: FUSE, with a Python binding for the test's own file system
  fuse3 python3-fusepy
  # the Windows resource script, compiled so that it cannot rot
  binutils-mingw-w64-x86-64
  # the engine's fuzzer: clang with libFuzzer (below, with the release's own version)
  clang
)

case $purpose in
  run) ;;
  test) packages+=("${tests[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    sudo=(false)
  fi
fi
export DEBIAN_FRONTEND=noninteractive
updated=false
update() {
  $updated && return 0
  updated=true
  [ "${sudo[0]-}" = false ] && return 0
  "${sudo[@]}" apt-get update -qq
}

# The version of clang this release installs as "clang" (14 on Debian 12, 19 on Debian 13): its
# sanitizers' runtimes and its symbolizer, which turns a crash the fuzzer finds into names and lines,
# come in packages named for it.
if [ "$purpose" = test ]; then
  clang_version() { apt-cache show clang 2>/dev/null | sed -n 's/^Depends:.*clang-\([0-9][0-9]*\).*/\1/p' | head -1; }
  version=$(clang_version || true)
  if [ -z "$version" ]; then
    update
    version=$(clang_version || true)
  fi
  if [ -n "$version" ]; then
    packages+=("libclang-rt-$version-dev" "llvm-$version")
  elif [ "${sudo[0]-}" != false ]; then
    echo "$0: apt knows no package \"clang\"; are Debian's main sources in /etc/apt?" >&2
    exit 1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "${sudo[0]-}" = false ]; then
  [ "$purpose" = test ] && [ -z "$version" ] && missing+=("libclang-rt-N-dev" "llvm-N")
  {
    echo "$0: these Debian packages are missing, and installing them needs root. Install them as root,"
    echo "for instance with this command, then run this again:"
    echo
    echo "su -c 'apt-get update && apt-get install --no-install-recommends ${missing[*]}'"
    if [ "$purpose" = test ] && [ -z "$version" ]; then
      echo
      echo "where N is the version of clang that \"apt-cache show clang\" names (14 on Debian 12, 19 on 13)."
    fi
  } >&2
  exit 1
fi
update
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
