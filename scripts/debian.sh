#!/usr/bin/env bash
# Runs a command of the project's (the test command by default) on a fresh Debian release, in a root file
# system made here with debootstrap from Debian's own packages: the checkout's files are copied in, and the
# project's own scripts install what they need there, as on a new machine. Needs root (mounts, chroot).
#
# Usage: scripts/debian.sh RELEASE [COMMAND...]
#   RELEASE   12, 13, bookworm or trixie
#   COMMAND   run in the copy's folder; default "scripts/test.sh"
# The root file system lives in build-debian-RELEASE/ and is removed when done, whatever happens;
# QARVEL_KEEP_ROOT=1 keeps it, and the next run then starts from it rather than from nothing.
#
# The packages come from the mirror this machine's own apt sources name. Inside, the tests find what a
# desktop machine has: /proc, /sys, /dev with /dev/fuse and a tmpfs /dev/shm, and /tmp and /run as
# tmpfs, as Debian 13 mounts /tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/.." && pwd)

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

# The first Debian archive the machine's apt sources name (one-line or deb822 form), without the
# security archive; Debian's own address if none is found.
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

rootfs=$project/build-debian-$release
mounts=()
cleanup() {
  local status=$?
  set +e
  # Whatever the command left running inside (a server, a stuck test) goes first: a mount that a
  # process still uses cannot be taken down.
  local pid root
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
    case $root in "$rootfs" | "$rootfs"/*) kill -KILL "$pid" 2>/dev/null ;; esac
  done
  sleep 0.5
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}" 2>/dev/null
  done
  # Anything still mounted below (a FUSE share a test left behind) is taken down before the files go,
  # so that removing them never reaches through a mount.
  grep -o " $rootfs/[^ ]*" /proc/self/mounts | sort -r | while read -r m; do umount -l "$m"; done
  if [ "${QARVEL_KEEP_ROOT-}" != 1 ]; then
    if grep -q " $rootfs" /proc/self/mounts; then
      echo "$0: $rootfs still has mounts; left in place" >&2
    else
      rm -rf --one-file-system "$rootfs"
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step() { printf '\n== %s: %s (%s)\n' "$release" "$1" "$(date +%T)"; }

if [ ! -x "$rootfs/usr/bin/apt-get" ]; then
  step "making the root file system from $url"
  rm -rf --one-file-system "$rootfs"
  start=$SECONDS
  debootstrap --variant=minbase "$release" "$rootfs" "$url" >"$project/build-debian-$release.log" 2>&1 || {
    tail -20 "$project/build-debian-$release.log" >&2
    exit 1
  }
  echo "debootstrap: $((SECONDS - start)) s"
fi

mounted() { mounts+=("$rootfs$1"); }
mount -t proc proc "$rootfs/proc" && mounted /proc
mount --rbind /sys "$rootfs/sys" && mount --make-rslave "$rootfs/sys" && mounted /sys
mount --rbind /dev "$rootfs/dev" && mount --make-rslave "$rootfs/dev" && mounted /dev
mount -t tmpfs -o mode=1777 tmpfs "$rootfs/dev/shm" && mounted /dev/shm
mount -t tmpfs -o mode=1777 tmpfs "$rootfs/tmp" && mounted /tmp
mount -t tmpfs -o mode=755 tmpfs "$rootfs/run" && mounted /run
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"

# The checkout as it stands, changes not yet committed included. Build trees a kept root file system
# holds stay, so that a second run builds only what changed.
step "copying the project"
mkdir -p "$rootfs/src"
find "$rootfs/src" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
(cd "$project" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null --no-recursion -T - -cf -) | tar -xf - -C "$rootfs/src"

step "running: $*"
chroot "$rootfs" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c 'cd /src && exec "$@"' - "$@"
