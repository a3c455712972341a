#!/usr/bin/env bash
# Runs a command of the project's (the test command by default) on a fresh Debian release, in a root file
# system made here with debootstrap from Debian's own packages: the checkout's files are copied in, and the
# project's own scripts install what they need there, as on a new machine. Needs root (mounts, chroot).
#
# Usage: scripts/debian.sh RELEASE [COMMAND...]
#   RELEASE   12, 13, bookworm or trixie
#   COMMAND   run in the copy's folder; default "scripts/test.sh"
# The root file system is made anew in build-debian/RELEASE/ and removed when done, whatever happens.
# QARVEL_KEEP_ROOT=1 keeps it, and a next run with QARVEL_KEEP_ROOT=1 starts from it (its packages and
# build trees) rather than from nothing. debootstrap's log is build-debian/RELEASE.log.
#
# The packages come from the first Debian archive this machine's own apt sources name. Inside, the tests
# find what a desktop machine has: /proc, /sys, /dev with /dev/fuse, and /dev/shm, /tmp and /run as
# tmpfs, as Debian 13 mounts /tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
project=$(cd "$here/.." && pwd -P)

case ${1-} in
  12 | bookworm) release=bookworm ;;
  13 | trixie) release=trixie ;;
  *) echo "usage: $0 12|13|bookworm|trixie [COMMAND...]" >&2; exit 2 ;;
esac
shift
[ $# -gt 0 ] || set -- scripts/test.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: making a root file system and mounting in it needs root; run it as root (or with sudo)." >&2
  exit 1
fi

# The first Debian archive the machine's apt sources name (one-line or deb822 form), not the security one.
mirror() {
  local files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  {
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+[a-z]\+[[:space:]].*/\2/p' \
      "${files[@]}" 2>/dev/null
    sed -n 's/^URIs:[[:space:]]*\([^[:space:]]\+\).*/\1/p' "${files[@]}" 2>/dev/null
  } | grep -E '/debian/?$' | grep -v -- '-security' | head -1
}
url=$(mirror || true)
if [ -z "$url" ]; then
  echo "$0: no Debian archive in this machine's apt sources (/etc/apt); add one." >&2
  exit 1
fi

command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

mkdir -p "$project/build-debian"
rootfs=$project/build-debian/$release
# One run at a time per release: a second would share the root file system, and the first to end
# would take it from under the other.
exec 9>"$rootfs.lock"
if ! flock -n 9; then
  echo "$0: another run uses $rootfs; wait for it to end." >&2
  exit 1
fi

# Whatever runs inside the root file system is ended, and what is mounted in it is detached, each of
# the mounts below made here whole (with whatever a test mounted inside it, a FUSE share left behind
# among them). Only those are taken down, never a mount inside them one by one: were /sys or /dev still
# shared with the machine's own, unmounting inside them would unmount the machine's.
mounts=(run tmp dev/shm dev sys proc)
take_down() {
  local pid root m
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
    case $root in "$rootfs" | "$rootfs"/*) kill -KILL "$pid" 2>/dev/null ;; esac
  done
  sleep 0.5
  for m in "${mounts[@]}"; do
    # A link (the machine's /dev/shm may be one) would lead to the machine's own mount.
    [ -L "$rootfs/$m" ] && continue
    # Private below the root again before it goes, in case the run ended between the bind and that.
    [ "$m" = sys ] || [ "$m" = dev ] && mountpoint -q "$rootfs/$m" 2>/dev/null && mount --make-rslave "$rootfs/$m"
    while mountpoint -q "$rootfs/$m" 2>/dev/null; do umount -l "$rootfs/$m" || break; done
  done
}
remove_root() {
  take_down
  if grep -q " $rootfs[/ ]" /proc/self/mounts; then
    echo "$0: $rootfs still has mounts; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$rootfs"
}
cleanup() {
  local status=$?
  set +e
  take_down
  [ "${QARVEL_KEEP_ROOT-}" = 1 ] || remove_root
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step() { printf '\n== %s: %s (%s)\n' "$release" "$1" "$(date +%T)"; }

# Fresh unless told to keep it: what an earlier run left (stopped before it could clean up) goes first.
if [ "${QARVEL_KEEP_ROOT-}" != 1 ] || [ ! -x "$rootfs/usr/bin/apt-get" ]; then
  remove_root
  step "making the root file system from $url"
  start=$SECONDS
  if ! debootstrap --variant=minbase "$release" "$rootfs" "$url" >"$rootfs.log" 2>&1; then
    tail -20 "$rootfs.log" >&2
    exit 1
  fi
  echo "debootstrap: $((SECONDS - start)) s"
fi

# Each mount is checked: a root file system without its /proc or /dev would fail in ways that say
# nothing of the program. /sys and /dev are made private below the root first, so that what is
# mounted or unmounted there never reaches the machine's own.
mount -t proc proc "$rootfs/proc"
mount --rbind --make-rslave /sys "$rootfs/sys"
mount --rbind --make-rslave /dev "$rootfs/dev"
mount -t tmpfs -o mode=1777 tmpfs "$rootfs/tmp"
mount -t tmpfs -o mode=755 tmpfs "$rootfs/run"
# Where the machine's /dev/shm is a link (to /run/shm), it leads, inside, to the root's own /run.
if [ -L "$rootfs/dev/shm" ]; then
  mkdir -p -m 1777 "$rootfs/run/shm"
else
  mount -t tmpfs -o mode=1777 tmpfs "$rootfs/dev/shm"
fi
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"

# The checkout as it stands, changes not yet committed included (a copy that is no git checkout
# whole, without its build trees). Build trees a kept root file system holds stay, so that a second run
# builds only what changed.
step "copying the project"
mkdir -p "$rootfs/src"
find "$rootfs/src" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
if command -v git >/dev/null && git -C "$project" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$project" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null --no-recursion -T - -cf -) | tar -xf - -C "$rootfs/src"
else
  (cd "$project" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$rootfs/src"
fi

step "running: $*"
chroot "$rootfs" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c 'cd /src && exec "$@"' - "$@"
